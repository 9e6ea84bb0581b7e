/*
 * Limits how many request bytes the server holds at once. Each connection's meter passes the
 * chunks it reads to the shared budget, which counts them under a mutex. The bytes go back when
 * the request is refused, the meter dies or the hold from handOver() is dropped. They belong to
 * either the meter or one hold, so they are returned once.
 */
#include "server/RequestBudget.h"

#include <algorithm>

namespace sorvel::server {

bool RequestBudget::take(const std::string& address, bool capped, std::size_t n) {
    std::lock_guard lock(mutex_);

    // held_ never exceeds total_, so the subtraction cannot wrap around, while held_ + n could.
    if (n > total_ - held_)
        return false;
    if (capped) {
        auto& mine = byAddress_[address];
        if (n > perAddress_ - mine) {
            if (mine == 0)
                byAddress_.erase(address);
            return false;
        }
        mine += n;
    }
    held_ += n;
    return true;
}

void RequestBudget::give(const std::string& address, bool capped, std::size_t n) noexcept {
    if (n == 0)
        return;
    std::lock_guard lock(mutex_);

    held_ -= std::min(n, held_);
    if (!capped)
        return;
    const auto it = byAddress_.find(address);
    if (it == byAddress_.end())
        return;
    it->second -= std::min(n, it->second);
    if (it->second == 0)
        byAddress_.erase(it);
}

std::size_t RequestBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

RequestMeter::~RequestMeter() {
    budget_->give(address_, capped_, held_);
}

std::size_t RequestMeter::limit() const {
    // Until the line is known the request is small anyway.
    return kind_ == Kind::Upload ? limits_.upload : limits_.request;
}

RequestMeter::Verdict RequestMeter::received(std::string_view bytes) {
    if (kind_ == Kind::Unknown) {
        // Empty lines before a request line are allowed and skipped.
        if (line_.empty()) {
            const auto start = bytes.find_first_not_of("\r\n");
            line_.append(bytes.substr(start == std::string_view::npos ? bytes.size() : start,
                                      limits_.uploadLine.size() + 1));
        } else {
            line_.append(bytes.substr(0, limits_.uploadLine.size() + 1 - line_.size()));
        }
        // With an uploadLine of "POST /up", "POS" leaves the kind open, "POST /up?" makes it an
        // upload and "POST /upx" does not.
        const std::string_view line = line_;
        const std::string_view wanted = limits_.uploadLine;
        if (line.substr(0, wanted.size()) != wanted.substr(0, line.size()))
            kind_ = Kind::Other;
        else if (line.size() > wanted.size())
            kind_ = line[wanted.size()] == ' ' || line[wanted.size()] == '?' ? Kind::Upload : Kind::Other;
        if (kind_ != Kind::Unknown)
            line_.clear();
    }
    Verdict verdict = Verdict::Go;
    // Compares with the room left: at a limit of 100 with 90 held, 11 more bytes are too many.
    if (bytes.size() > limit() - std::min(held_, limit()))
        verdict = Verdict::TooLarge;
    else if (!budget_->take(address_, capped_, bytes.size()))
        verdict = Verdict::Busy;
    if (verdict == Verdict::Go) {
        held_ += bytes.size();
        return verdict;
    }
    // The request is dropped now; its connection may take a while to close.
    budget_->give(address_, capped_, held_);
    held_ = 0;
    return verdict;
}

std::shared_ptr<void> RequestMeter::handOver() {
    const std::size_t bytes = held_;
    held_ = 0;
    kind_ = Kind::Unknown;
    line_.clear();
    if (bytes == 0)
        return nullptr;
    // The deleter runs although the pointer is null, so the hold compares equal to nullptr even
    // when it carries bytes. It keeps the budget alive and may outlast the meter.
    return std::shared_ptr<void>(nullptr, [budget = budget_, address = address_, capped = capped_,
                                           bytes](void*) { budget->give(address, capped, bytes); });
}

} // namespace sorvel::server
