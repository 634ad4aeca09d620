#pragma once
// The results of a costly function for the keys asked for last, shared between threads.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace pelmora {

// Keeps the results for the `keep` keys used most recently. make() must give the same result
// for the same key whenever it is called: two threads that miss the same key at once both
// make it, and either result may be kept.
template <class K, class V>
class Recent {
  public:
    explicit Recent(size_t keep) : keep_(keep) {}

    template <class F>
    std::shared_ptr<const V> get(const K& key, F&& make) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = items_.begin(); it != items_.end(); ++it)
                if (it->first == key) {
                    items_.splice(items_.begin(), items_, it);
                    return it->second;
                }
        }
        auto made = std::make_shared<const V>(make());
        std::lock_guard lock(mutex_);
        items_.emplace_front(key, made);
        if (items_.size() > keep_) items_.pop_back();
        return made;
    }

  private:
    const size_t keep_;
    std::mutex mutex_;
    std::list<std::pair<K, std::shared_ptr<const V>>> items_;  // most recent first
};

}  // namespace pelmora
