#pragma once

#include <QObject>

#include <map>
#include <typeindex>

namespace sorvel::app {

// Holds the observable values that screens share. Each value is created on
// first use with its initial state and then lives as long as the process.
class StateContainer : public QObject {
    Q_OBJECT
public:
    static StateContainer& instance();

    template <typename T> T& value() {
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) {
            auto* created = new T(this);
            it = values_.emplace(std::type_index(typeid(T)), created).first;
        }
        return *static_cast<T*>(it->second);
    }

private:
    StateContainer() = default;
    std::map<std::type_index, QObject*> values_;
};

} // namespace sorvel::app
