#pragma once
// What the caller holds of a connection the loop owns: a weak handle, so
// that every connection goes with its loop and a call on one already gone
// does nothing.
#include <memory>
#include <string>
#include <utility>

#include "platform/ws_session.h"

namespace platform::ws_detail {

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
  virtual void Abort() = 0;
  virtual bool IsOpen() const = 0;
  virtual void Kill() = 0;  // the loop is going: cut, and no handler runs from here on
};

class Handle : public WsConnection {
 public:
  explicit Handle(std::weak_ptr<ConnBase> conn) : conn_(std::move(conn)) {}
  void Send(std::string text) override {
    if (auto c = conn_.lock()) c->Send(std::move(text));
  }
  void Close() override {
    if (auto c = conn_.lock()) c->Close();
  }
  void Abort() override {
    if (auto c = conn_.lock()) c->Abort();
  }
  bool IsOpen() const override {
    auto c = conn_.lock();
    return c && c->IsOpen();
  }

 private:
  std::weak_ptr<ConnBase> conn_;
};

}  // namespace platform::ws_detail
