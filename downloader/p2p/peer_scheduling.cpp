/*
 * Forwards a link's announcements, picks and releases to the shared BlockScheduler under the
 * link's source id. It mirrors its peer's useful announcements in the link's wanted set, keyed by
 * KeyOf. Held blocks return through Release: from TakeAnswered for skipped requests, from GiveBack
 * for one request, and from GiveBackHeld or Forget for all of them.
 */
#include "downloader/p2p/peer_scheduling.h"

namespace zelt {
namespace {

// The wanted set keys a block by its distance from the file's peer start
// block, counted backwards: the order in which peers walk a file.
P2pLinkHandle::WantedKey KeyOf(std::uint32_t file_id, const PeerScheduling::Shape& shape, std::uint32_t index) {
  // E.g. 10 blocks with peer_start 3: index 3 keys 0, index 2 keys 1 and index 4 keys 9.
  const std::uint32_t n = shape.blocks;
  return {file_id, (shape.peer_start + n - index % n) % n};
}

}  // namespace

std::optional<PeerScheduling::Shape> PeerScheduling::ShapeOf(std::uint32_t file_id) {
  Shape s;
  // A zero-block file is refused, so KeyOf never takes a modulo by zero for a shape from here.
  if (!store_.FileShape(file_id, s.blocks, s.peer_start) || s.blocks == 0) return std::nullopt;
  return s;
}

bool PeerScheduling::PeerHas(P2pLinkHandle& link, std::uint32_t file_id, const Shape& shape, std::uint32_t index) {
  // An out-of-range index is ignored before the store is asked. Completed blocks are neither
  // counted nor wanted.
  if (index >= shape.blocks) return false;
  if (store_.BlockDone(file_id, index)) return false;
  scheduler_.PeerHas(link.source(), file_id, index);
  return link.AddWanted(KeyOf(file_id, shape, index));
}

void PeerScheduling::PeerLacks(P2pLinkHandle& link, std::uint32_t file_id, std::uint32_t index) {
  // Looks up the shape itself. The scheduler is told even when the file is unknown.
  if (auto shape = ShapeOf(file_id); shape && index < shape->blocks) link.EraseWanted(KeyOf(file_id, *shape, index));
  scheduler_.PeerLacks(link.source(), file_id, index);
}

bool PeerScheduling::CompletedHere(P2pLinkHandle& link, std::uint32_t file_id, const Shape& shape,
                                   std::uint32_t index) {
  return link.EraseWanted(KeyOf(file_id, shape, index));
}

std::optional<HttpBlockRef> PeerScheduling::Pick(P2pLinkHandle& link, bool normal_allowed, bool* end_game) {
  return scheduler_.PickForPeer(link.source(), normal_allowed, end_game);
}

std::optional<P2pLinkHandle::InFlight> PeerScheduling::TakeAnswered(P2pLinkHandle& link,
                                                                    const peer_msg::BlockRef& b, std::uint32_t now) {
  std::vector<HttpBlockRef> given_up;
  std::optional<P2pLinkHandle::InFlight> answered = link.TakeAnswered(b, now, given_up);
  // Requests sent before the answered one come back in given_up, and their blocks return to the
  // scheduler now.
  for (const HttpBlockRef& block : given_up) scheduler_.Release(link.source(), block);
  return answered;
}

void PeerScheduling::GiveBack(P2pLinkHandle& link, P2pLinkHandle::InFlight& request) {
  // The held flag makes a second call a no-op, so one request never releases its block twice.
  if (!request.held) return;
  scheduler_.Release(link.source(), request.block);
  request.held = false;
}

void PeerScheduling::GiveBackHeld(P2pLinkHandle& link) {
  for (const HttpBlockRef& block : link.TakeHeld()) scheduler_.Release(link.source(), block);
}

void PeerScheduling::Forget(P2pLinkHandle& link) {
  // Held blocks are released first, while the link still lists them. Then the scheduler drops the
  // source's announcements, and last the link's books are cleared.
  GiveBackHeld(link);
  scheduler_.ForgetPeer(link.source());
  link.ClearBooks();
}

}  // namespace zelt
