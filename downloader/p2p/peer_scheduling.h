// The peer links' side of the block scheduler. It tells the scheduler what
// each link's peer has (bitmaps and completion notices, also kept on the
// link as the blocks it still wants from that peer), asks it which block a
// link fetches next (priority segments, then the rarest block the peer has;
// copies of the last blocks in the end game), and gives back exactly the
// blocks a link's requests hold, never another source's. A dropped link's
// announcements leave the counts with it.
//
// It sends nothing: the user manager asks the peer for what is picked here.
#pragma once

#include <cstdint>
#include <optional>

#include "downloader/net/block_scheduler.h"
#include "downloader/net/http_block_source.h"
#include "downloader/p2p/peer_link.h"

namespace zelt {

class PeerScheduling {
 public:
  PeerScheduling(BlockScheduler& scheduler, IHttpBlockSource& store) : scheduler_(scheduler), store_(store) {}

  // A file's block count and the block the peers' numbering starts from.
  struct Shape {
    std::uint32_t blocks = 0;
    std::uint32_t peer_start = 0;
  };
  // Nothing for an unknown or empty file.
  std::optional<Shape> ShapeOf(std::uint32_t file_id);

  // The id of a new link with the scheduler.
  SourceId NewSource() { return scheduler_.NewSource(); }
  // The links up now: the request budget follows the share of them whose
  // peers announced blocks.
  void SetPeerLinks(std::size_t links) { scheduler_.SetPeerLinks(links); }

  // The link's peer has the block: counted, and wanted from it unless it is
  // complete here. True when the link did not want it yet.
  bool PeerHas(P2pLinkHandle& link, std::uint32_t file_id, const Shape& shape, std::uint32_t index);
  // The peer answered FAIL for the block: it lacks it after all.
  void PeerLacks(P2pLinkHandle& link, std::uint32_t file_id, std::uint32_t index);
  // The block completed here: the link no longer wants it. True when the
  // link's peer had announced it (it then needs no notice from us).
  bool CompletedHere(P2pLinkHandle& link, std::uint32_t file_id, const Shape& shape, std::uint32_t index);

  // The next block for the link, held for it from now on; nothing when the
  // scheduler has none for it. normal_allowed: false while the write queue is
  // over its limit (priority blocks only). end_game: set when the block is a
  // copy of one that others hold.
  std::optional<HttpBlockRef> Pick(P2pLinkHandle& link, bool normal_allowed, bool* end_game);

  // The link's request for the answered block, taken off the link with the
  // requests sent before it, whose blocks are given back. The answered
  // request's block is left held: the caller gives it back (GiveBack) once
  // the answer is handled, so that no other source takes it meanwhile.
  std::optional<P2pLinkHandle::InFlight> TakeAnswered(P2pLinkHandle& link, const peer_msg::BlockRef& b,
                                                      std::uint32_t now);
  // Gives back the request's block if it still holds it.
  void GiveBack(P2pLinkHandle& link, P2pLinkHandle::InFlight& request);
  // Gives back the block the link just picked and could not ask for, or
  // one it held while the block was taken into the store.
  void GiveBack(P2pLinkHandle& link, const HttpBlockRef& block) { GiveBack(link.source(), block); }
  void GiveBack(SourceId source, const HttpBlockRef& block) { scheduler_.Release(source, block); }
  // Gives back every block the link's requests hold; the requests stay.
  void GiveBackHeld(P2pLinkHandle& link);

  // The link's peer delivered a block / has left requests unanswered a while.
  void Delivered(SourceId source) { scheduler_.PeerDelivered(source); }
  void Silent(SourceId source) { scheduler_.PeerSilent(source); }

  // The link is gone: its blocks given back, its announcements forgotten,
  // its books cleared.
  void Forget(P2pLinkHandle& link);

 private:
  BlockScheduler& scheduler_;
  IHttpBlockSource& store_;
};

}  // namespace zelt
