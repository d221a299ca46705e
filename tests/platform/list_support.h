// A string list owned by a test.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform_list.h"

// Owns a list; growth replaces the block, so the functions get the reference.
class List {
  public:
    explicit List(int cbSize = 0) : list_(VLIBCListAlloc(cbSize)) {
        if (list_ == nullptr) {
            throw std::runtime_error("VLIBCListAlloc");
        }
    }
    ~List() { VLIBCListFree(list_); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    StrList *operator->() const { return list_; }
    StrList *get() const { return list_; }
    StrList **ref() { return &list_; }

    int Add(const std::string &s) { return VLIBCListAdd(&list_, s.c_str()); }
    int Insert(int idx, const std::string &s) { return VLIBCListInsert(&list_, idx, s.c_str()); }

    std::vector<std::string> Items() const {
        std::vector<std::string> v;
        for (int i = 0; i < list_->nItem; i++) {
            v.emplace_back(VLIBCListGet(list_, i));
        }
        return v;
    }
    const char *End() const { return reinterpret_cast<const char *>(list_) + list_->cbSize; }
    // Bytes of the string area in use.
    int StringBytes() const { return static_cast<int>(End() - list_->pStrTop); }

  private:
    StrList *list_;
};
