/*
 * Works as a ticket queue: finish() wakes every waiter, and the one whose ticket is now served
 * goes on.
 */
#include "OperationQueue.h"

#include <QCoroSignal>

namespace sorvel::service {

QCoro::Task<OperationQueue::Turn> OperationQueue::waitTurn() {
    const quint64 ticket = next_++;
    while (serving_ != ticket)
        co_await qCoro(this, &OperationQueue::advanced);
    co_return Turn(this);
}

void OperationQueue::finish() {
    ++serving_;
    emit advanced();
}

} // namespace sorvel::service
