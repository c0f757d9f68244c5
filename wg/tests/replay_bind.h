#pragma once
// A bind that hands out the same batch of datagrams on every receive call
// and drops what is sent: for feeding the demultiplexer in tests and benches.
#include <cstring>
#include <memory>
#include <vector>

#include "wireguard/bind.h"

namespace wgtest {

class ReplayBind final : public wireguard::Bind {
 public:
  std::vector<std::vector<uint8_t>> batch;
  size_t batchSize = 128;
  wireguard::EndpointPtr ep = std::make_shared<wireguard::UdpEndpoint>(*wireguard::ParseSockaddr("192.0.2.1:51820"));
  std::expected<wireguard::BindOpenResult, std::error_code> Open(uint16_t) override {
    wireguard::BindOpenResult r;
    r.receivers.push_back([this](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<wireguard::EndpointPtr> eps) -> std::expected<size_t, std::error_code> {
      for (size_t i = 0; i < batch.size(); ++i) {
        std::memcpy(bufs[i].data(), batch[i].data(), batch[i].size());
        sizes[i] = batch[i].size();
        eps[i] = ep;
      }
      return batch.size();
    });
    return r;
  }
  std::error_code Close() override { return {}; }
  std::error_code SetMark(uint32_t) override { return {}; }
  std::error_code Send(std::span<const std::span<const uint8_t>>, const wireguard::EndpointPtr&) override { return {}; }
  std::expected<wireguard::EndpointPtr, std::error_code> ParseEndpoint(std::string_view) override { return ep; }
  size_t BatchSize() override { return batchSize; }
};

}  // namespace wgtest
