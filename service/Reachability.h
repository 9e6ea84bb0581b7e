#pragma once

namespace sorvel::service {

// Whether any network connection exists. The platform's answer by default;
// tests put in their own.
class Reachability {
public:
    virtual ~Reachability() = default;
    virtual bool hasConnection() = 0;
};

class PlatformReachability : public Reachability {
public:
    bool hasConnection() override;
};

} // namespace sorvel::service
