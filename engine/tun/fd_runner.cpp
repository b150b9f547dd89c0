#include "tun/fd_runner.h"

#include <array>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/big_endian.h"
#include "kit/select.h"
#include "pktstack/packet_pool.h"

namespace qc::tun {

namespace asio = boost::asio;
using Result = FdResult;
using FdKind = TunFdError::Kind;

namespace {
// Packets taken from the stack's queue per turn of the writer.
constexpr std::size_t kEgressBatch = 64;

TunFdError runtime_error(TunRuntimeError::Kind kind) { return TunFdError::runtime(TunRuntimeError(kind).message()); }

// Packets read from the descriptor before they are queued together.
constexpr std::size_t kReadBatch = 64;
}  // namespace

bool is_valid_tunnel_packet(std::span<const std::uint8_t> packet, std::size_t mtu) {
  const std::size_t length = packet.size();
  if (length < 1 || length > mtu) return false;
  switch (packet[0] >> 4) {
    case 4: {
      if (length < 20) return false;
      const std::size_t header = std::size_t(packet[0] & 0x0f) * 4;
      const std::size_t total = kit::load_be16(&packet[2]);
      return header >= 20 && header <= length && total == length;
    }
    case 6: {
      if (length < 40) return false;
      const std::size_t payload = kit::load_be16(&packet[4]);
      return payload != 0 && payload + 40 == length;
    }
    default:
      return false;
  }
}

asio::awaitable<Expected<std::unique_ptr<TunFdRunner>, TunFdError>> TunFdRunner::from_owned_fd(
    int fd, std::unique_ptr<TunRuntime> runtime) {
  auto executor = co_await asio::this_coro::executor;
  auto descriptor = pktstack::TunDescriptor::from_owned_fd(fd, executor);
  if (!descriptor) co_return unexpected(descriptor.error());
  co_return std::make_unique<TunFdRunner>(std::move(*descriptor), std::move(runtime));
}

TunFdRunner::~TunFdRunner() = default;

asio::awaitable<Result> TunFdRunner::ingress() {
  auto& stream = descriptor_.stream();
  const std::size_t mtu = runtime_->mtu();
  auto& inbound = runtime_->inbound_packets();
  auto& admission = *runtime_->admission();
  auto& diagnostics = *runtime_->diagnostics();
  // The descriptor is read until it would block, at most a batch at a time,
  // and the batch queued under one lock with one wake-up. Each packet is read
  // straight into pooled storage that travels on with it; a packet refused
  // here (or a read that would block) keeps its storage for the next read.
  // The two vectors keep their storage, so a batch allocates nothing.
  std::vector<pktstack::Packet> batch;
  std::vector<PendingSyn> reservations;  // one per packet in `batch`
  batch.reserve(kReadBatch);
  reservations.reserve(kReadBatch);
  // A socket pair gives up to a batch of datagrams in one recvmmsg, each
  // into its own packet; a device one packet per read.
  const bool datagram_socket = descriptor_.is_datagram_socket();
  std::vector<pktstack::Packet> spares(kReadBatch);
  std::array<std::span<std::uint8_t>, kReadBatch> rooms;
  std::array<std::size_t, kReadBatch> lengths{};
  for (;;) {
    bool would_block = false;
    while (batch.size() < kReadBatch) {
      const std::size_t wanted = datagram_socket ? kReadBatch - batch.size() : 1;
      for (std::size_t i = 0; i < wanted; ++i) {
        pktstack::Packet& packet = spares[i];
        if (packet.capacity() < mtu) {
          packet = pktstack::packet_for_read(mtu);  // the last one went on
        } else {
          packet.resize(mtu);
        }
        rooms[i] = packet;
      }
      auto read = datagram_socket
                      ? pktstack::receive_packets(stream.native_handle(), std::span(rooms).first(wanted),
                                                  std::span(lengths).first(wanted))
                      : pktstack::read_packet(stream.native_handle(), rooms[0]);
      if (!read) {
        if (read.error() == std::errc::operation_would_block ||
            read.error() == std::errc::resource_unavailable_try_again) {
          would_block = true;
          break;
        }
        co_return unexpected(TunFdError(FdKind::Read));
      }
      if (!datagram_socket) lengths[0] = *read;
      const std::size_t received = datagram_socket ? *read : 1;
      const auto arrived = TcpAdmission::Clock::now();
      for (std::size_t i = 0; i < received; ++i) {
        if (lengths[i] == 0) co_return unexpected(TunFdError(FdKind::Closed));
        if (runtime_->is_failed()) co_return unexpected(runtime_error(TunRuntimeError::Kind::Failed));
        pktstack::Packet& packet = spares[i];
        packet.resize(lengths[i]);
        if (!is_valid_tunnel_packet(packet, mtu)) continue;
        auto reservation = admission.reserve_syn(packet, arrived);
        if (reservation.full) {
          TunDiagnostics::add(diagnostics.tcp_admission_drops);
          continue;
        }
        batch.push_back(std::move(packet));
        reservations.push_back(std::move(reservation.pending));
      }
      // Fewer datagrams than asked for: the socket had no more.
      if (received < wanted) {
        would_block = true;
        break;
      }
    }
    // Free slots take the batch at once; a full queue stops the reading here
    // until a slot frees: back-pressure, not loss.
    for (std::size_t queued = 0; queued < batch.size();) {
      auto taken = inbound.try_send_some(std::span(batch).subspan(queued));
      if (!taken) co_return unexpected(runtime_error(TunRuntimeError::Kind::Closed));
      for (std::size_t i = queued; i < queued + *taken; ++i) reservations[i].disarm();
      queued += *taken;
      if (queued == batch.size()) break;
      auto [error, slot] = co_await inbound.async_reserve(asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error) co_return unexpected(runtime_error(TunRuntimeError::Kind::Closed));
      slot.send(std::move(batch[queued]));
      reservations[queued++].disarm();
    }
    batch.clear();
    reservations.clear();
    if (would_block) {
      auto [error] = co_await stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error) co_return unexpected(TunFdError(FdKind::Read));
    }
  }
}

asio::awaitable<Result> TunFdRunner::egress() {
  auto& stream = descriptor_.stream();
  const bool datagram_socket = descriptor_.is_datagram_socket();
  auto& outbound = runtime_->outbound_packets();
  auto shutdown = runtime_->shutdown_receiver();
  auto executor = co_await asio::this_coro::executor;
  // What is queued goes out in batches: a socket pair takes a batch in one
  // system call, a device one packet per call.
  std::vector<Packet> batch;
  std::vector<std::span<const std::uint8_t>> views;
  batch.reserve(kEgressBatch);
  views.reserve(kEgressBatch);
  for (;;) {
    if (runtime_->is_failed()) co_return unexpected(runtime_error(TunRuntimeError::Kind::Failed));
    auto taken = outbound.try_receive_some(batch, kEgressBatch);  // one lock per batch
    if (!taken) {
      if (taken.error() == kit::TryReceiveError::Closed) {
        co_return unexpected(runtime_error(TunRuntimeError::Kind::Closed));
      }
      co_await outbound.async_wait_ready(asio::use_awaitable);
      continue;
    }
    for (const Packet& packet : batch) views.emplace_back(packet.data(), packet.size());
    std::size_t sent = 0;
    while (sent < batch.size()) {
      auto written = pktstack::write_packets(stream.native_handle(), datagram_socket,
                                             std::span(views).subspan(sent));
      if (written) {
        for (std::size_t i = sent; i < sent + *written; ++i) pktstack::recycle_packet(std::move(batch[i]));
        sent += *written;
        continue;
      }
      if (!pktstack::is_recoverable_write_pressure(written.error())) co_return unexpected(TunFdError(FdKind::Write));
      if (written.error() != std::errc::operation_would_block &&
          written.error() != std::errc::resource_unavailable_try_again) {
        co_await asio::post(executor, asio::use_awaitable);  // ENOBUFS or EINTR: let others run first
      }
      auto [order, shutdown_fault, write_error] =
          co_await kit::race(executor, wait_for_shutdown(shutdown),
                             stream.async_wait(asio::posix::stream_descriptor::wait_write, asio::deferred));
      if (order[0] == 0 && !shutdown_fault) co_return Result(std::monostate());
      if (write_error && write_error != asio::error::operation_aborted) co_return unexpected(TunFdError(FdKind::Write));
    }
    batch.clear();
    views.clear();
  }
}

asio::awaitable<Result> TunFdRunner::watch_shutdown() {
  co_await wait_for_shutdown(runtime_->shutdown_receiver());
  co_return Result(std::monostate());
}

asio::awaitable<Result> TunFdRunner::watch_failure() {
  // The supervisor's give-up wakes this at once, without waiting for a packet.
  auto failure = runtime_->failure();
  while (!failure->is_set()) co_await failure->wake.async_notified(asio::use_awaitable);
  co_return unexpected(runtime_error(TunRuntimeError::Kind::Failed));
}

asio::awaitable<Result> TunFdRunner::run(std::unique_ptr<TunFdRunner> runner) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1, r1, e2, r2, e3, r3] =
      co_await kit::race(executor, runner->watch_shutdown(), runner->ingress(), runner->egress(),
                         runner->watch_failure());
  std::optional<Result> result;
  std::exception_ptr fault;
  switch (order[0]) {
    case 0: result = std::move(r0); fault = e0; break;
    case 1: result = std::move(r1); fault = e1; break;
    case 2: result = std::move(r2); fault = e2; break;
    default: result = std::move(r3); fault = e3; break;
  }
  co_await TunRuntime::close(std::move(runner->runtime_));
  runner.reset();  // deregisters and closes the descriptor
  if (fault) std::rethrow_exception(fault);
  co_return std::move(*result);
}

std::string TunFdRunner::debug_string() const {
  return "TunFdRunner { fd: [OWNED], runtime: " + (runtime_ ? runtime_->debug_string() : std::string("None")) + " }";
}

}  // namespace qc::tun
