#pragma once
// List helpers: reversing, joining and a case-insensitive search by text.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// An element that is not itself a text takes part in a search through its text.
class NSArraySearchableItem {
  public:
    virtual ~NSArraySearchableItem() = default;
    virtual std::string stringValue() const = 0;
};

// Case-insensitive containment of UTF-8 texts (Unicode simple case folding of the common scripts).
bool TLContainsIgnoringCase(const std::string& text, const std::string& part);

template <class T>
std::vector<T> reversedArray(const std::vector<T>& list) {
    return std::vector<T>(list.rbegin(), list.rend());
}

template <class T>
void reverse(std::vector<T>& list) {
    std::reverse(list.begin(), list.end());
}

std::string toStringWithDelimeter(const std::vector<std::string>& list,
                                  const std::string& delimiter);

namespace tl_search_detail {
inline std::optional<std::string> textOf(const std::string& s) {
    return s;
}
inline std::optional<std::string> textOf(const NSArraySearchableItem& item) {
    return item.stringValue();
}
template <class T>
std::optional<std::string> textOf(const std::shared_ptr<T>& p) {
    if (!p) return std::nullopt;
    if constexpr (std::is_base_of_v<NSArraySearchableItem, T>) {
        return p->stringValue();
    } else if constexpr (std::is_polymorphic_v<T>) {
        if (auto* item = dynamic_cast<const NSArraySearchableItem*>(p.get())) {
            return item->stringValue();
        }
        return std::nullopt;
    } else {
        return std::nullopt;
    }
}
template <class T>
std::optional<std::string> textOf(const T&) {
    return std::nullopt;  // neither a text nor searchable: never matches
}
}  // namespace tl_search_detail

// The elements whose text contains `criteria` ignoring case, in list order; all elements when
// `criteria` is empty. A positive `countLimit` keeps only that many.
template <class T>
std::vector<T> searchInArray(const std::vector<T>& list, const std::string& criteria,
                             long countLimit) {
    if (criteria.empty()) return list;
    std::vector<T> found;
    for (const auto& element : list) {
        auto text = tl_search_detail::textOf(element);
        if (text && TLContainsIgnoringCase(*text, criteria)) found.push_back(element);
    }
    if (countLimit >= 1 && found.size() > static_cast<size_t>(countLimit)) {
        found.resize(static_cast<size_t>(countLimit));
    }
    return found;
}

template <class T>
std::optional<std::vector<T>> searchInArray(const std::optional<std::vector<T>>& list,
                                            const std::string& criteria, long countLimit) {
    if (!list) return std::nullopt;
    return searchInArray(*list, criteria, countLimit);
}

template <class T>
std::vector<T> searchByCritera(const std::vector<T>& list, const std::string& criteria,
                               long countLimit) {
    return searchInArray(list, criteria, countLimit);
}
