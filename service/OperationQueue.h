#pragma once

#include <QObject>

#include <QCoroTask>

namespace sorvel::service {

// Lets asynchronous operations run one after another in the order they
// started, without blocking the UI thread while they wait their turn.
class OperationQueue : public QObject {
    Q_OBJECT
public:
    class Turn {
    public:
        explicit Turn(OperationQueue* queue)
            : queue_(queue) {}
        Turn(Turn&& other) noexcept
            : queue_(std::exchange(other.queue_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (queue_)
                queue_->finish();
        }

    private:
        OperationQueue* queue_;
    };

    // Resolves when every operation that started earlier has finished; the
    // returned Turn ends this operation when it goes out of scope.
    QCoro::Task<Turn> waitTurn();
    bool isBusy() const { return serving_ != next_; }

signals:
    void advanced();

private:
    void finish();

    quint64 next_ = 0;
    quint64 serving_ = 0;
};

} // namespace sorvel::service
