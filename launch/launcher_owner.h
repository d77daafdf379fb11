// TLauncherOwner: what a launcher needs from whoever created it (the order hub, TDM): a place to
// hand its alarm block once the notifier is ready for it. The launcher pumps messages through the
// application object itself, so this is all it asks of its owner.
//
// Thread: called on the main thread only (the launcher gets there by Synchronize).
#pragma once

namespace zrv {

class TKestroneTestModeLauncher;

class TLauncherOwner {
 public:
  // Takes the launcher's alarm block for the notifier's request (the block is stamped with the
  // launcher's id and copied; the launcher keeps its own), and the watch on its notifier
  // (TKestroneTestModeLauncher::Notifier), so that the block can go once that notifier has ended.
  virtual void RegisterBroadcastItem(TKestroneTestModeLauncher& launcher) = 0;

 protected:
  ~TLauncherOwner() = default;  // not owned through this interface
};

}  // namespace zrv
