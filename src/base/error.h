#ifndef TARVEL_BASE_ERROR_H_
#define TARVEL_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace tarvel::base {

// A distinct error value that callers recognise by identity through any
// number of wraps. Define one per condition as a namespace-scope constant:
//   inline constexpr base::Sentinel kErrNotFound{"secrets: not found"};
struct Sentinel {
  std::string_view message;
};

// An error value: a message, an optional wrapped cause, an optional sentinel
// identity and an optional typed payload (for example an API error record).
// Copies share the immutable chain, so passing errors around is cheap.
class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);
  // The sentinel itself; Is(err, sentinel) holds for it and every wrap of it.
  Error(const Sentinel& sentinel);  // NOLINT: sentinels convert implicitly.

  // An error carrying a typed payload that As<T>() finds through wraps.
  template <typename T>
  static Error WithPayload(T payload, std::string message) {
    Error e(std::move(message));
    e.node_->payload = std::make_shared<T>(std::move(payload));
    e.node_->payload_type = &typeid(T);
    return e;
  }

  // "<prefix>: <cause>", keeping the cause recognisable.
  static Error Wrap(const Error& cause, std::string prefix);
  // Like Wrap, but the sentinel identity is this error's own while the text
  // still shows the cause ("scanner: source unavailable: <cause>").
  static Error WrapAs(const Sentinel& sentinel, const Error& cause);

  std::string Message() const;

  bool Is(const Sentinel& sentinel) const;

  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload_type != nullptr && *n->payload_type == typeid(T)) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::shared_ptr<Node> node_;
};

inline Error Wrap(const Error& cause, std::string prefix) {
  return Error::Wrap(cause, std::move(prefix));
}
inline bool Is(const Error& err, const Sentinel& sentinel) { return err.Is(sentinel); }
template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Sentinel& sentinel) {
  return std::unexpected<Error>(Error(sentinel));
}

}  // namespace tarvel::base

#define TARVEL_CONCAT_INNER_(a, b) a##b
#define TARVEL_CONCAT_(a, b) TARVEL_CONCAT_INNER_(a, b)

// Statement-form propagation over Result/Status (GCC 12's std::expected has
// no and_then).
//   TARVEL_RETURN_IF_ERROR(db.Exec(sql));
//   TARVEL_RETURN_IF_ERROR(db.Exec(sql), "save mapping");   // wraps the cause
#define TARVEL_RETURN_IF_ERROR(...)                                    \
  TARVEL_RIE_SELECT_(__VA_ARGS__, TARVEL_RIE_WRAP_, TARVEL_RIE_PLAIN_) \
  (TARVEL_CONCAT_(tarvel_status_, __LINE__), __VA_ARGS__)
#define TARVEL_RIE_SELECT_(a, b, name, ...) name
#define TARVEL_RIE_PLAIN_(tmp, expr)                               \
  do {                                                             \
    auto&& tmp = (expr);                                           \
    if (!tmp) return ::tarvel::base::Fail(std::move(tmp).error()); \
  } while (0)
#define TARVEL_RIE_WRAP_(tmp, expr, prefix)                                                      \
  do {                                                                                           \
    auto&& tmp = (expr);                                                                         \
    if (!tmp) return ::tarvel::base::Fail(::tarvel::base::Wrap(std::move(tmp).error(), prefix)); \
  } while (0)

//   TARVEL_ASSIGN_OR_RETURN(auto rows, repo.List());
//   TARVEL_ASSIGN_OR_RETURN(File f, repo.Get(id), "load file");
#define TARVEL_ASSIGN_OR_RETURN(lhs, ...)                              \
  TARVEL_AOR_SELECT_(__VA_ARGS__, TARVEL_AOR_WRAP_, TARVEL_AOR_PLAIN_) \
  (TARVEL_CONCAT_(tarvel_result_, __LINE__), lhs, __VA_ARGS__)
#define TARVEL_AOR_SELECT_(a, b, name, ...) name
#define TARVEL_AOR_PLAIN_(tmp, lhs, expr)                        \
  auto tmp = (expr);                                             \
  if (!tmp) return ::tarvel::base::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define TARVEL_AOR_WRAP_(tmp, lhs, expr, prefix)                                               \
  auto tmp = (expr);                                                                           \
  if (!tmp) return ::tarvel::base::Fail(::tarvel::base::Wrap(std::move(tmp).error(), prefix)); \
  lhs = std::move(*tmp)

#endif  // TARVEL_BASE_ERROR_H_
