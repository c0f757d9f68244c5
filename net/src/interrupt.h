#pragma once
// Runs a stop action (close a socket, cancel a resolver) on the owner's
// executor when a context ends, but never after the guard is gone: the
// action touches objects that live only as long as the guard.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "common/context.h"

namespace net {

class Interrupt {
 public:
  Interrupt(const common::Context& ctx, boost::asio::any_io_executor ex, std::function<void()> stop)
      : shared_(std::make_shared<Shared>(std::move(stop))) {
    std::weak_ptr<Shared> weak = shared_;
    reg_ = ctx.onDone([weak, ex] {
      boost::asio::post(ex, [weak] {
        if (auto s = weak.lock(); s && s->active) s->stop();
      });
    });
  }
  // Must run on the executor, as the posted action does.
  ~Interrupt() {
    reg_.reset();
    shared_->active = false;
  }
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

 private:
  struct Shared {
    explicit Shared(std::function<void()> f) : stop(std::move(f)) {}
    std::function<void()> stop;
    bool active = true;
  };
  std::shared_ptr<Shared> shared_;
  common::Registration reg_;
};

}  // namespace net
