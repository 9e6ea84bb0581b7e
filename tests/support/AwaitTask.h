#pragma once

#include <QEventLoop>

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace sorvel::test {

// Runs a task to its end in a nested event loop and hands back its value or
// rethrows its exception. (QCoro::waitFor keeps waiting for ever when the
// task throws, which would turn a failing test into a hanging one.)
template <typename T> T await(QCoro::Task<T>&& task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Slot> value;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

} // namespace sorvel::test
