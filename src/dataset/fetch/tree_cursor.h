// The cursor over page trees of any stored form: it descends from a root,
// reads each page through a source the walk gives it (the verified read and
// the decode of one page form), places the page within the walk's bounds and
// hands the walk its pages one by one, queueing the children each names.
//
// A form is a small traits struct:
//   using Page;   the decoded page the source yields (shared with a cache, or
//                 decoded for the walk alone)
//   using Child;  what an internal page records of one child
//   static const std::vector<Child>* children(const Page&);  none for a leaf
//   static const Multihash& address(const Child&);
//
// The walk chooses the order, a page budget (refused, or the walk simply
// ends there), a depth bound, what a revisited page means, its own checks of
// a page and the children it wants; pages may be read a window at a time
// on several threads, and are still handed over in queue order. A source
// that yields no page (a read allowance of the walk's own is spent) ends the
// walk there, and the cursor hands back where it stopped. A walk may look at
// the next queued page before it is read and drop it (and so its subtree)
// unread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/multihash_set.h"
#include "core/result.h"
#include "core/runtime.h"

namespace kelvora::fetch {

enum class TreeOrder : uint8_t {
  // Level by level, each level left to right.
  BreadthFirst,
  // Depth first, leaves left to right.
  DepthFirst,
  // Depth first, the rightmost child's subtree first.
  DepthFirstRightmost,
};

// What a walk does with a page it has met before.
enum class Revisit : uint8_t {
  // Read it again (the budget or the depth bound ends a cycle).
  Follow,
  // Pass over it without reading it or charging the budget.
  Skip,
  // Refuse the walk (`revisited`).
  Refuse,
};

template <class Form, class Error>
class TreeCursor {
 public:
  using Page = typename Form::Page;
  using Child = typename Form::Child;

  // A page as the source yields it: shared (a cache may hold it too) or
  // decoded for this walk alone, which the walk may then take apart.
  struct Loaded {
    Loaded(std::shared_ptr<const Page> shared) : page(std::move(shared)) {}  // NOLINT(google-explicit-constructor)
    Loaded(Page decoded) {                                                     // NOLINT(google-explicit-constructor)
      auto mine = std::make_shared<Page>(std::move(decoded));
      owned = mine.get();
      page = std::move(mine);
    }
    std::shared_ptr<const Page> page;
    Page* owned = nullptr;
  };

  // One page the cursor has read and placed.
  struct Visit {
    Multihash address;
    // Pages between the root and this page (0 for the root).
    uint32_t level = 0;
    // What the parent records of this page (or the root's own description,
    // when the walk starts from one).
    std::optional<Child> descriptor;
    std::shared_ptr<const Page> page;
    // The same page when the source decoded it for this walk alone: the
    // walk may move out of it.
    Page* owned = nullptr;

    const std::vector<Child>* children() const { return page ? Form::children(*page) : nullptr; }
    bool leaf() const { return children() == nullptr; }
  };

  // Reads, verifies and decodes the page at `address`, `level` pages below
  // the root and described by its parent (or the walk, for the root) as
  // `descriptor`, or yields no page to end the walk unread there. With a
  // window over one page it is called from several threads at once.
  using Source = std::function<Result<Loaded, Error>(
      const Multihash& address, uint32_t level, const std::optional<Child>& descriptor)>;

  struct Descent {
    TreeOrder order = TreeOrder::BreadthFirst;
    // Pages the walk may read. Once they are spent and a page remains,
    // over_budget refuses the walk; with none the walk ends there without
    // error (exhausted() tells).
    uint64_t budget = UINT64_MAX;
    std::function<Error()> over_budget = {};
    // Levels a page may sit at: one at `levels` or deeper is refused before
    // it is read.
    uint64_t levels = UINT64_MAX;
    std::function<Error(const Multihash& address, uint32_t level)> too_deep = {};
    Revisit revisit = Revisit::Follow;
    std::function<Error(const Multihash& address)> revisited = {};
    // Pages the walk already holds, passed over unread like a revisit.
    std::function<bool(const Multihash& address)> held = {};
    // Checks of a read page before its children are queued.
    std::function<Result<void, Error>(const Visit& page)> check = {};
    // Whether to descend into a child; none descends into every child.
    std::function<Result<bool, Error>(const Visit& parent, const Child& child)> descend = {};
    // Pages taken from the queue and read together, and the reads in flight
    // at once (breadth first only: a depth-first walk reads one page at a
    // time, as its next page depends on the last). Refusals and the budget
    // still follow the queue's order.
    size_t window = 1;
    size_t in_flight = 1;
    // With a window, on a runtime: the next window is chosen and read on
    // the runtime while the walk takes the pages of the last. For walks
    // whose `held` answers do not change during the walk and that neither
    // peek nor drop (peek() shows nothing while a window is read ahead),
    // with a source that always yields a page. Pages read ahead count
    // against the budget from when they are chosen.
    bool read_ahead = false;
    // Pages the walk expects to meet, bounded by the walk: the revisit set
    // is sized for them up front.
    uint64_t expected = 0;
  };

  // A page queued but not read: where it sits and what its parent records
  // of it.
  struct Pending {
    Multihash address;
    uint32_t level = 0;
    std::optional<Child> descriptor;
  };

  TreeCursor(const Multihash& root, std::optional<Child> root_descriptor, Descent descent, Source source)
      : descent_(std::move(descent)), source_(std::move(source)) {
    if (descent_.revisit != Revisit::Follow && descent_.expected != 0) {
      seen_.reserve(static_cast<size_t>(descent_.expected));
    }
    pending_.push_back({root, 0, std::move(root_descriptor)});
  }
  TreeCursor(const TreeCursor&) = delete;
  TreeCursor& operator=(const TreeCursor&) = delete;
  // Waits for a window still being read ahead: its reads use the source.
  ~TreeCursor() { join_ahead(); }

  // Counts `address` as met already, for a walk whose tree may not name the
  // objects it has read on the way to the root.
  void met(const Multihash& address) { seen_.insert(address); }

  // The next page; nullptr once the tree is walked (or, for a budget without
  // a refusal, once the budget is spent). The visit stays valid until the
  // next call; a refusal ends the walk.
  Result<const Visit*, Error> next() {
    while (true) {
      if (handed_ < window_.size()) {
        const size_t at = handed_++;
        Slot& slot = window_[at];
        if (!slot.loaded) return std::unexpected(std::move(slot.loaded.error()));
        if (!slot.loaded->page) {
          // The pages after it in the window, and a refusal met past it,
          // are dropped with the rest of the walk.
          unread_.emplace(std::move(slot.pending));
          join_ahead();
          ahead_.reset();
          window_.clear();
          handed_ = 0;
          pending_.clear();
          refusal_.reset();
          over_ = false;
          return nullptr;
        }
        current_.emplace(Visit{std::move(slot.pending.address), slot.pending.level, std::move(slot.pending.descriptor),
                               std::move(slot.loaded->page), slot.loaded->owned});
        KV_TRY(expand(*current_));
        // A full window queued behind this one is read while the walk
        // takes the rest of this one.
        if (!ahead_ && pending_.size() >= descent_.window) read_ahead();
        return &*current_;
      }
      if (refusal_) {
        Error refusal = std::move(*refusal_);
        refusal_.reset();
        return std::unexpected(std::move(refusal));
      }
      if (over_) {
        if (descent_.over_budget) return std::unexpected(descent_.over_budget());
        return nullptr;
      }
      if (pending_.empty() && !ahead_) return nullptr;
      KV_TRY(fill());
    }
  }

  // The page the walk reads next, queued and unread (a page the walk holds
  // or has met may still be passed over when it comes up); null once none is
  // queued or the walk has ended. Pages of a window already read are past
  // the queue: a walk that peeks reads one page at a time.
  const Pending* peek() const {
    if (handed_ < window_.size() || ahead_ || refusal_ || over_ || pending_.empty()) return nullptr;
    return descent_.order == TreeOrder::BreadthFirst ? &pending_.front() : &pending_.back();
  }
  // Removes the page peek() names from the queue without reading it or
  // charging the budget: a subtree the walk knows it need not read.
  void drop() {
    if (peek() != nullptr) take();
  }

  uint64_t pages_read() const { return pages_read_; }
  // Counts `pages` the walk accounts for without reading them (a subtree it
  // has already walked) against the budget.
  void charge(uint64_t pages) {
    if (__builtin_add_overflow(pages_read_, pages, &pages_read_)) pages_read_ = UINT64_MAX;
  }
  // Whether the walk ended on a spent budget with pages still to read.
  bool exhausted() const { return over_ && handed_ == window_.size(); }
  // Once next() gave nullptr: the page the source yielded none for, where
  // the walk stopped; null if it did not stop so.
  const Pending* unread() const { return unread_ ? &*unread_ : nullptr; }

 private:
  struct Slot {
    Pending pending;
    Result<Loaded, Error> loaded;
  };

  // What one window takes from the queue: its pages, and what ended the
  // choosing early (a refusal, or the budget spent with a page remaining).
  struct Choice {
    std::vector<Pending> chosen;
    std::optional<Error> refusal;
    bool over = false;
  };
  // A window chosen and being read on the runtime. `reads` holds no task
  // when the window chose no page.
  struct Ahead {
    Choice choice;
    JoinHandle<std::vector<Result<Loaded, Error>>> reads;
  };

  // Takes the next window from the queue, in queue order. A depth or
  // revisit refusal met while choosing ends the window there.
  void choose(Choice& out) {
    out.chosen.clear();
    out.refusal.reset();
    out.over = false;
    const size_t window = descent_.order == TreeOrder::BreadthFirst ? std::max<size_t>(descent_.window, 1) : 1;
    while (!pending_.empty() && out.chosen.size() < window) {
      Pending at = take();
      if (descent_.held && descent_.held(at.address)) continue;
      if (descent_.revisit != Revisit::Follow && seen_.contains(at.address)) {
        if (descent_.revisit == Revisit::Skip) continue;
        out.refusal = descent_.revisited(at.address);
        break;
      }
      if (uint64_t{at.level} >= descent_.levels) {
        out.refusal = descent_.too_deep(at.address, at.level);
        break;
      }
      // The budget is spent before the read, so a cycle or a padded tree
      // costs at most `budget` reads.
      if (pages_read_ >= descent_.budget) {
        out.over = true;
        break;
      }
      ++pages_read_;
      if (descent_.revisit != Revisit::Follow) seen_.insert(at.address);
      out.chosen.push_back(std::move(at));
    }
  }

  void read(const std::vector<Pending>& chosen, std::vector<Result<Loaded, Error>>& out) {
    if (chosen.size() < 2) {
      out.clear();
      for (const Pending& at : chosen) out.push_back(source_(at.address, at.level, at.descriptor));
      return;
    }
    out = map_concurrent(chosen, descent_.in_flight,
                         [&](const Pending& at) { return source_(at.address, at.level, at.descriptor); });
  }

  // Waits for the reads of the window read ahead, if it chose any page (one
  // that chose none, its budget spent or its pages held, runs no task).
  void join_ahead() {
    if (ahead_ && ahead_->reads.valid()) (void)ahead_->reads.try_join();
  }

  // Chooses the next window and reads it on the current runtime; the
  // cursor waits for it before it is destroyed.
  void read_ahead() {
    if (!descent_.read_ahead || descent_.order != TreeOrder::BreadthFirst || descent_.window < 2 || refusal_ || over_ ||
        pending_.empty() || Runtime::current() == nullptr) {
      return;
    }
    auto ahead = std::make_unique<Ahead>();
    choose(ahead->choice);
    if (!ahead->choice.chosen.empty()) {
      // The task reads the chosen pages where `ahead` keeps them: that
      // storage stays put until the task is joined.
      ahead->reads = spawn([this, chosen = &ahead->choice.chosen] {
        std::vector<Result<Loaded, Error>> loaded;
        read(*chosen, loaded);
        return loaded;
      });
    }
    ahead_ = std::move(ahead);
  }

  // Takes the next window (the one read ahead, or one chosen and read now)
  // and reads ahead the one after it.
  Result<void, Error> fill() {
    window_.clear();
    handed_ = 0;
    std::vector<Result<Loaded, Error>>& loaded = loaded_;
    loaded.clear();
    Choice& choice = choice_;
    if (ahead_) {
      std::unique_ptr<Ahead> ahead = std::move(ahead_);
      if (ahead->reads.valid()) loaded = ahead->reads.join();
      choice = std::move(ahead->choice);
    } else {
      choose(choice);
      read(choice.chosen, loaded);
    }
    for (size_t i = 0; i < choice.chosen.size(); ++i) {
      window_.push_back({std::move(choice.chosen[i]), std::move(loaded[i])});
    }
    over_ = choice.over;
    if (choice.refusal) {
      if (window_.empty()) return std::unexpected(std::move(*choice.refusal));
      refusal_ = std::move(choice.refusal);
      return {};
    }
    read_ahead();
    return {};
  }

  Pending take() {
    const bool front = descent_.order == TreeOrder::BreadthFirst;
    Pending at = std::move(front ? pending_.front() : pending_.back());
    if (front) {
      pending_.pop_front();
    } else {
      pending_.pop_back();
    }
    return at;
  }

  Result<void, Error> expand(const Visit& visit) {
    if (descent_.check) KV_TRY(descent_.check(visit));
    const std::vector<Child>* children = visit.children();
    if (children == nullptr) return {};
    const uint32_t below = visit.level == UINT32_MAX ? UINT32_MAX : visit.level + 1;
    const auto queue = [&](const Child& child) -> Result<void, Error> {
      if (descent_.descend && !KV_TRY(descent_.descend(visit, child))) return {};
      pending_.push_back({Form::address(child), below, child});
      return {};
    };
    if (descent_.order == TreeOrder::DepthFirst) {
      // Pushed last to first, so the stack hands them out left to right.
      for (auto it = children->rbegin(); it != children->rend(); ++it) KV_TRY(queue(*it));
    } else {
      for (const Child& child : *children) KV_TRY(queue(child));
    }
    return {};
  }

  Descent descent_;
  Source source_;
  std::deque<Pending> pending_;
  std::vector<Slot> window_;
  // The window fill() chooses and what its reads gave, kept between
  // windows so that a walk of one page at a time does not allocate per
  // page.
  Choice choice_;
  std::vector<Result<Loaded, Error>> loaded_;
  // The next window, being read ahead.
  std::unique_ptr<Ahead> ahead_;
  size_t handed_ = 0;
  std::optional<Visit> current_;
  MultihashSet seen_;
  uint64_t pages_read_ = 0;
  bool over_ = false;
  // A refusal met while choosing a window, given once its pages are handed
  // over.
  std::optional<Error> refusal_;
  std::optional<Pending> unread_;
};

}  // namespace kelvora::fetch
