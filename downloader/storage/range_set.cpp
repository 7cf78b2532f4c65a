/*
 * Implements RangeSet as an AVL tree of closed ranges keyed by lo, with the value count and range
 * count cached beside it. InsertRange and RemoveRange find neighbours through Floor and Above,
 * then rebuild the affected ranges only through Add and Erase, which keep the tree and both
 * counters in step. Insertion and erasure recurse down the tree and rebalance on the way back up,
 * so recursion depth is bounded by the tree height. Copying deep-clones the tree; moving hands the
 * root over and leaves the source an empty set.
 */
#include "downloader/storage/range_set.h"

#include <algorithm>
#include <utility>

#include "platform/invariant.h"

namespace zelt {

// One range [lo, hi] with lo <= hi; height counts the nodes on the longest downward path, a leaf
// being 1.
struct RangeSet::Node {
  std::uint32_t lo;
  std::uint32_t hi;
  int height = 1;
  Node* left = nullptr;
  Node* right = nullptr;
};

RangeSet::RangeSet(const RangeSet& other)
    : root_(Clone(other.root_)), count_(other.count_), ranges_(other.ranges_) {}

RangeSet& RangeSet::operator=(const RangeSet& other) {
  if (this != &other) {
    // The old tree is freed only once the copy exists, and the counts are taken with it.
    Node* copy = Clone(other.root_);
    Destroy(root_);
    root_ = copy;
    count_ = other.count_;
    ranges_ = other.ranges_;
  }
  return *this;
}

// The source is left an empty, usable set with zero counts.
RangeSet::RangeSet(RangeSet&& other) noexcept
    : root_(std::exchange(other.root_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      ranges_(std::exchange(other.ranges_, 0)) {}

RangeSet& RangeSet::operator=(RangeSet&& other) noexcept {
  if (this != &other) {
    Destroy(root_);
    root_ = std::exchange(other.root_, nullptr);
    count_ = std::exchange(other.count_, 0);
    ranges_ = std::exchange(other.ranges_, 0);
  }
  return *this;
}

RangeSet::~RangeSet() { Destroy(root_); }

void RangeSet::Clear() {
  Destroy(root_);
  root_ = nullptr;
  count_ = 0;
  ranges_ = 0;
}

void RangeSet::Destroy(Node* n) {
  // Iterative so that no tree shape can exhaust the stack.
  while (n) {
    // A left child is rotated above n, so the tree turns into a right-leaning chain as it is
    // walked; a node without a left child is freed and the walk moves right, with no extra memory.
    if (n->left) {
      Node* l = n->left;
      n->left = l->right;
      l->right = n;
      n = l;
    } else {
      Node* r = n->right;
      delete n;
      n = r;
    }
  }
}

// Recursion depth equals the source's height, which the AVL balance keeps logarithmic in the
// number of ranges.
RangeSet::Node* RangeSet::Clone(const Node* n) {
  if (!n) return nullptr;
  Node* c = new Node{n->lo, n->hi, n->height, nullptr, nullptr};
  c->left = Clone(n->left);
  c->right = Clone(n->right);
  return c;
}

int RangeSet::Height(const Node* n) { return n ? n->height : 0; }

void RangeSet::Update(Node* n) { n->height = 1 + std::max(Height(n->left), Height(n->right)); }

RangeSet::Node* RangeSet::RotateLeft(Node* n) {
  Node* r = n->right;
  n->right = r->left;
  r->left = n;
  Update(n);
  Update(r);
  return r;
}

RangeSet::Node* RangeSet::RotateRight(Node* n) {
  Node* l = n->left;
  n->left = l->right;
  l->right = n;
  Update(n);
  Update(l);
  return l;
}

// Restores the rule that child heights differ by at most one. A left-heavy node whose left child
// leans right needs the double rotation, left on the child and then right on n; a single rotation
// would leave it unbalanced the other way. The right side mirrors this.
RangeSet::Node* RangeSet::Balance(Node* n) {
  Update(n);
  const int diff = Height(n->left) - Height(n->right);
  if (diff > 1) {
    if (Height(n->left->left) < Height(n->left->right)) n->left = RotateLeft(n->left);
    return RotateRight(n);
  }
  if (diff < -1) {
    if (Height(n->right->right) < Height(n->right->left)) n->right = RotateRight(n->right);
    return RotateLeft(n);
  }
  return n;
}

// Equal keys go right; InsertRange and RemoveRange erase a range with the same lo before adding,
// so they do not create two nodes with one lo.
RangeSet::Node* RangeSet::InsertNode(Node* n, std::uint32_t lo, std::uint32_t hi) {
  if (!n) return new Node{lo, hi};
  if (lo < n->lo) {
    n->left = InsertNode(n->left, lo, hi);
  } else {
    n->right = InsertNode(n->right, lo, hi);
  }
  return Balance(n);
}

// Unlinks the leftmost node of subtree n, hands it back through min, and returns the rebalanced
// rest.
RangeSet::Node* RangeSet::EraseMin(Node* n, Node*& min) {
  if (!n->left) {
    min = n;
    return n->right;
  }
  n->left = EraseMin(n->left, min);
  return Balance(n);
}

RangeSet::Node* RangeSet::EraseNode(Node* n, std::uint32_t lo) {
  if (!n) return nullptr;
  if (lo < n->lo) {
    n->left = EraseNode(n->left, lo);
  } else if (lo > n->lo) {
    n->right = EraseNode(n->right, lo);
  } else {
    // The deleted node is replaced by its in-order successor, the smallest node of the right
    // subtree, which takes over both children; with no right subtree the left one moves up as it
    // is.
    Node* l = n->left;
    Node* r = n->right;
    delete n;
    if (!r) return l;
    Node* min = nullptr;
    r = EraseMin(r, min);
    min->left = l;
    min->right = r;
    return Balance(min);
  }
  return Balance(n);
}

// Since ranges are disjoint, only this node can hold v, which Contains and Find rely on.
const RangeSet::Node* RangeSet::Floor(std::uint32_t v) const {
  const Node* best = nullptr;
  for (const Node* n = root_; n;) {
    if (n->lo <= v) {
      best = n;
      n = n->right;
    } else {
      n = n->left;
    }
  }
  return best;
}

const RangeSet::Node* RangeSet::Above(std::uint32_t v) const {
  const Node* best = nullptr;
  for (const Node* n = root_; n;) {
    if (n->lo > v) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

void RangeSet::Add(std::uint32_t lo, std::uint32_t hi) {
  root_ = InsertNode(root_, lo, hi);
  // The 64-bit sum keeps a range reaching 2^32 - 1 from wrapping.
  count_ += std::uint64_t{hi} - lo + 1;
  ++ranges_;
}

void RangeSet::Erase(std::uint32_t lo) {
  const Node* n = Floor(lo);
  if (!n || n->lo != lo) return;
  // The counts are read from the node before EraseNode frees it.
  count_ -= std::uint64_t{n->hi} - n->lo + 1;
  --ranges_;
  root_ = EraseNode(root_, lo);
}

void RangeSet::InsertRange(std::uint32_t lo, std::uint32_t hi) {
  KESTRA_INVARIANT_CHECK;
  if (lo > hi) return;
  // Example: with {[1,3], [7,9]}, InsertRange(4, 6) finds [1,3] by Floor(4); since 3 + 1 >= 4 it
  // is erased and new_lo becomes 1. Above(1) is then [7,9], starting at 7 <= 6 + 1, so new_hi
  // becomes 9 and the set ends as [1,9]. The 64-bit sums keep hi = 2^32 - 1 from wrapping to 0.
  std::uint32_t new_lo = lo;
  std::uint32_t new_hi = hi;
  // A range ending at lo - 1 or later that starts at or before lo joins on the left.
  if (const Node* left = Floor(lo)) {
    if (std::uint64_t{left->hi} + 1 >= lo) {
      if (left->hi >= hi) return;  // already covered
      new_lo = left->lo;
      Erase(left->lo);
    }
  }
  // Every range starting within [lo, hi + 1] is swallowed; the last one may extend hi.
  for (;;) {
    // Each round looks only at the first range above new_lo; erasing it exposes the next, until
    // one starts beyond hi + 1.
    const Node* next = Above(new_lo);
    if (!next || std::uint64_t{next->lo} > std::uint64_t{hi} + 1) break;
    new_hi = std::max(new_hi, next->hi);
    Erase(next->lo);
  }
  Add(new_lo, new_hi);
}

void RangeSet::RemoveRange(std::uint32_t lo, std::uint32_t hi) {
  KESTRA_INVARIANT_CHECK;
  if (lo > hi || !root_) return;
  // The range that starts at or before lo may keep a head and a tail.
  if (const Node* left = Floor(lo)) {
    if (left->hi >= lo) {
      const std::uint32_t l_lo = left->lo;
      const std::uint32_t l_hi = left->hi;
      Erase(l_lo);
      // lo - 1 and hi + 1 cannot wrap here: each Add runs only when l_lo < lo or l_hi > hi.
      if (l_lo < lo) Add(l_lo, lo - 1);
      if (l_hi > hi) {
        Add(hi + 1, l_hi);
        return;
      }
    }
  }
  // Ranges starting inside (lo, hi] go, the last one may keep a tail.
  for (;;) {
    // Above(lo) skips the head just added back, whose lo is below lo.
    const Node* next = Above(lo);
    if (!next || next->lo > hi) break;
    const std::uint32_t n_lo = next->lo;
    const std::uint32_t n_hi = next->hi;
    Erase(n_lo);
    if (n_hi > hi) {
      Add(hi + 1, n_hi);
      break;
    }
  }
}

bool RangeSet::Contains(std::uint32_t v) const {
  const Node* n = Floor(v);
  return n && n->hi >= v;
}

bool RangeSet::Find(std::uint32_t v, std::uint32_t& lo, std::uint32_t& hi) const {
  const Node* n = Floor(v);
  if (!n || n->hi < v) return false;
  lo = n->lo;
  hi = n->hi;
  return true;
}

bool RangeSet::First(std::uint32_t& lo, std::uint32_t& hi) const {
  const Node* n = root_;
  if (!n) return false;
  while (n->left) n = n->left;
  lo = n->lo;
  hi = n->hi;
  return true;
}

void RangeSet::ForEach(const std::function<void(std::uint32_t, std::uint32_t)>& fn) const {
  // In-order walk with an explicit stack; an AVL tree of 2^32 ranges is under 64 high.
  const Node* stack[96];
  int depth = 0;
  const Node* n = root_;
  while (n || depth > 0) {
    while (n) {
      stack[depth++] = n;
      n = n->left;
    }
    n = stack[--depth];
    fn(n->lo, n->hi);
    n = n->right;
  }
}

bool RangeSet::operator==(const RangeSet& other) const {
  // Equal counts plus every range of this set found unchanged in other make the sets equal; the
  // walk does not stop at a mismatch.
  if (count_ != other.count_ || ranges_ != other.ranges_) return false;
  bool same = true;
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  ForEach([&](std::uint32_t a, std::uint32_t b) {
    if (!other.Find(a, lo, hi) || lo != a || hi != b) same = false;
  });
  return same;
}

namespace {

// A walk visits every range. Below this many a mutation walks every time;
// above, once per this share of the set's size, so that a test's thousands
// of mutations of a large set are all checked at every size they pass
// without the cost growing with the square of the size.
constexpr std::size_t kWalkEveryMutationBelow = 256;
constexpr std::size_t kWalksPerSize = 16;

}  // namespace

void RangeSet::CheckInvariantOnMutation() const {
  KESTRA_INVARIANT((root_ == nullptr) == (ranges_ == 0), "range count off the tree");
  KESTRA_INVARIANT(count_ >= ranges_, "fewer values than ranges");
  // Example: at 1024 ranges the full walk runs once every 64 mutations; below 256 ranges, on every
  // one. The counter advances only at or above that threshold.
  if (ranges_ >= kWalkEveryMutationBelow && ++mutations_since_walk_ < ranges_ / kWalksPerSize) return;
  mutations_since_walk_ = 0;
  CheckInvariant();
}

void RangeSet::CheckInvariant() const {
  std::uint64_t count = 0;
  std::size_t ranges = 0;
  bool have_prev = false;
  std::uint32_t prev_hi = 0;
  // Heights and balance, recursively.
  std::function<int(const Node*)> check = [&](const Node* n) -> int {
    if (!n) return 0;
    const int l = check(n->left);
    const int r = check(n->right);
    KESTRA_INVARIANT(n->height == 1 + std::max(l, r), "stale height");
    KESTRA_INVARIANT(l - r <= 1 && r - l <= 1, "unbalanced");
    return n->height;
  };
  check(root_);
  ForEach([&](std::uint32_t lo, std::uint32_t hi) {
    KESTRA_INVARIANT(lo <= hi, "inverted range");
    // prev_hi + 1 < lo demands a gap of at least one value, so ranges that touch without having
    // been merged are caught too.
    KESTRA_INVARIANT(!have_prev || std::uint64_t{prev_hi} + 1 < lo, "ranges overlap or touch");
    have_prev = true;
    prev_hi = hi;
    count += std::uint64_t{hi} - lo + 1;
    ++ranges;
  });
  KESTRA_INVARIANT(count == count_, "value count");
  KESTRA_INVARIANT(ranges == ranges_, "range count");
}

}  // namespace zelt
