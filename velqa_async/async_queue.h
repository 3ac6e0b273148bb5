#pragma once
// An unbounded first-in first-out queue with an awaitable, time-limited pop, for one waiting
// task at a time on a single-threaded Asio loop. A timer serves as the wake-up: push() cancels
// the wait and the waiter re-checks the queue, so an item pushed after a timed-out wait is kept.
#include <chrono>
#include <deque>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velqa {

template <typename T>
class AsyncQueue {
  public:
    explicit AsyncQueue(const asio::any_io_executor& executor)
        : _wake(executor, asio::steady_timer::time_point::max()) {}

    void push(T item) {
        _items.push_back(std::move(item));
        _wake.cancel();
    }

    bool empty() const { return _items.empty(); }
    std::size_t size() const { return _items.size(); }
    const T& back() const { return _items.back(); }

    // The next item, or nothing once `timeout` has passed without one. Cancellation of the
    // waiting task ends the wait with asio::error::operation_aborted.
    asio::awaitable<std::optional<T>> pop(std::chrono::steady_clock::duration timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (_items.empty()) {
            if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
            _wake.expires_at(deadline);
            std::error_code ec;
            co_await _wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) {
                // Either push() woke us or our own task is being cancelled.
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) {
                    throw std::system_error(asio::error::operation_aborted);
                }
            }
        }
        T item = std::move(_items.front());
        _items.pop_front();
        co_return item;
    }

  private:
    std::deque<T> _items;
    asio::steady_timer _wake;
};

}  // namespace velqa
