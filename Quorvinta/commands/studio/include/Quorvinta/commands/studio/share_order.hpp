// The order in which the studio's edit records leave for the collaboration link: the order of
// the changes they carry, not the order in which the commands get round to sharing them. A
// command that changes the document, lets the hold go and waits for an engine before it shares
// takes its place (a `ShareSlot`) under the write hold that made the change; records of later
// changes wait behind that place until it is filled or given up, so every other copy applies
// the edits in the order this document took them. A command fills its place once its change is
// made, whatever the engines answer, and awaits no engine past the context's engine deadline:
// no place is held for good.
//
// Thread-safety: every member may be called from any thread; sends happen under a short
// blocking lock (the link's send never waits).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Quorvinta/multiplayer/manager.hpp"
#include "shared_lib/studio/state_change.hpp"

namespace Quorvinta::commands::studio {

class ShareOrder;

// One place in the order. Filled once by `share`; a slot let go unfilled gives its place up.
class ShareSlot {
 public:
  ShareSlot() = default;
  ShareSlot(ShareSlot&& other) noexcept;
  ShareSlot& operator=(ShareSlot&& other) noexcept;
  ShareSlot(const ShareSlot&) = delete;
  ShareSlot& operator=(const ShareSlot&) = delete;
  ~ShareSlot();

  bool taken() const { return order_ != nullptr; }
  // Sends the record in this place, once every earlier place is filled or given up.
  void share(const Quorvinta::multiplayer::MultiplayerManager& link, shared_lib::studio::StateChange record);

 private:
  friend class ShareOrder;
  ShareSlot(std::shared_ptr<ShareOrder> order, std::uint64_t place) : order_(std::move(order)), place_(place) {}
  void fill(std::optional<Quorvinta::multiplayer::MultiplayerManager> link, std::optional<shared_lib::studio::StateChange> record);

  std::shared_ptr<ShareOrder> order_;
  std::uint64_t place_ = 0;
};

class ShareOrder : public std::enable_shared_from_this<ShareOrder> {
 public:
  // Under the write hold of the change the record will carry.
  ShareSlot take();
  // A record of the change just made under the hold still held: its place is now.
  void share_now(const Quorvinta::multiplayer::MultiplayerManager& link, shared_lib::studio::StateChange record);
  // Whether a place taken is not yet filled and sent (or given up): a change of this document
  // whose record has not left yet.
  bool outstanding();

 private:
  friend class ShareSlot;
  void fill(std::uint64_t place, std::optional<Quorvinta::multiplayer::MultiplayerManager> link,
            std::optional<shared_lib::studio::StateChange> record);

  struct Filled {
    std::optional<Quorvinta::multiplayer::MultiplayerManager> link;
    std::optional<shared_lib::studio::StateChange> record;
  };
  std::mutex mu_;
  std::uint64_t next_place_ = 0;
  std::uint64_t next_out_ = 0;
  // Filled places waiting for an earlier one.
  std::map<std::uint64_t, Filled> waiting_;
};

}  // namespace Quorvinta::commands::studio
