#pragma once
// What the posts view keeps between requests: its recent answers, and its
// readings of the chats of each role kept up from the change log.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/web/posts.h"
#include "internal/web/posts_kept.h"

namespace pel::web {

class Posts {
 public:
  Posts() = default;
  Posts(const Posts&) = delete;
  Posts& operator=(const Posts&) = delete;

  // The answer kept for key at gen, when it is younger than maxAgeMS.
  std::optional<std::string> answer(std::string_view key, int64_t gen, int64_t maxAgeMS);
  // Keeps body as the answer of key at gen, dropping the oldest beyond kept.
  void keep(const std::string& key, int64_t gen, const std::string& body, size_t kept);
  // The reading of the chats of the role: "tests" or any other (under its
  // own lock).
  postsReading& reading(std::string_view role) { return role == "tests" ? tests_ : other_; }
  // fieldsOf(text), kept for the texts of the pages lately answered: a page
  // after a write shows mostly the messages the one before showed.
  std::shared_ptr<const fieldsRead> fields(const std::string& text);

 private:
  // One answer by its role and query, for the change generation it was read
  // at.
  struct memo {
    std::string key;
    int64_t gen = 0;
    int64_t at = 0;  // when it was read, ms
    std::string body;
  };
  // mu_ guards memos_ (newest last, a few at most); a leaf, held only to look
  // up and insert.
  std::mutex mu_;
  std::deque<memo> memos_;
  postsReading tests_, other_;
  // fieldsMu_ guards fields_, the texts read lately; a leaf, never held
  // while a text is read.
  std::mutex fieldsMu_;
  std::unordered_map<std::string, std::shared_ptr<const fieldsRead>> fields_;
};

}  // namespace pel::web
