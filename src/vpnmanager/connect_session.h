#pragma once
// One connect's use of a server record's state queue. The queue is shared by
// every connect to that server, so each connect gets a session:
//  - its listener starts taking texts only after the previous connect's
//    listener has ended, and its senders wait for that moment too;
//  - the listener ends at the first off text of its protocol ("off" for
//    VLESS, "awg-off" for AmneziaWG);
//  - the connect's senders are serialised and every text after the first off
//    text is dropped, so no sender is left waiting for a listener that has
//    gone, and no later connect ever receives one of this connect's texts.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"

namespace velmora::vpnmanager {

class ConnectSession {
public:
  ConnectSession(Chan<std::string>& queue, std::string offText, const Context& life,
                 std::shared_ptr<ConnectSession> previous);
  ~ConnectSession();

  // Sender side: hands `text` to this connect's listener, waiting for it.
  // False when the text was dropped (an off text went first, the listener
  // ended, or the client is shutting down).
  bool forward(const std::string& text);

  bool isOff(const std::string& text) const { return text == offText_; }

  // Listener side: the next text; empty once the client is shutting down.
  std::optional<std::string> next();
  // The listener has finished (or, called by the connect itself, will take
  // nothing); later texts of this connect are dropped.
  void end();

  // Blocks until end(), and until every earlier connect this one never
  // waited for has ended too, or until `ctx` ends; true when ended.
  bool waitEnded(const Context& ctx);

private:
  bool activate();

  Chan<std::string>& queue_;
  const std::string offText_;
  Context life_;
  Context listenerCtx_ = Context::background();
  CancelFunc cancelListener_;

  std::mutex sendMu_;  // one sender of this connect at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<ConnectSession> previous_;
  bool active_ = false;
  bool ended_ = false;
  bool offSent_ = false;
};

// The chain of sessions per server record.
class SessionChain {
public:
  explicit SessionChain(const Context& life) : life_(life) {}
  std::shared_ptr<ConnectSession> begin(const void* record, Chan<std::string>& queue,
                                        const std::string& offText);

private:
  Context life_;
  std::mutex mu_;
  std::map<const void*, std::weak_ptr<ConnectSession>> last_;
};

}  // namespace velmora::vpnmanager
