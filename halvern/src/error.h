// The HNSW index's own error value. Index operations return a result or a RetrieveError; the kNN graph
// builder turns one into the library error of morva, carrying message() as its text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace halvern {

// build or search on an index that holds no vectors.
struct EmptyIndex {};

// A parameter, a call order or a doc id that the index refuses; `message` says which.
struct InvalidParameter {
    std::string message;
};

// A vector whose length (`query_dim`) differs from the index's dimension (`doc_dim`).
struct DimensionMismatch {
    std::uint64_t query_dim;
    std::uint64_t doc_dim;
};

class RetrieveError {
public:
    using Kind = std::variant<EmptyIndex, InvalidParameter, DimensionMismatch>;

    RetrieveError(EmptyIndex e) : kind_(e) {}
    RetrieveError(InvalidParameter e) : kind_(std::move(e)) {}
    RetrieveError(DimensionMismatch e) : kind_(e) {}

    const Kind& kind() const { return kind_; }
    template <class T> bool is() const { return std::holds_alternative<T>(kind_); }
    template <class T> const T& as() const { return std::get<T>(kind_); }

    // The text form: the variant's message with its payload filled in.
    std::string message() const;

private:
    Kind kind_;
};

template <class T>
using Result = std::expected<T, RetrieveError>;
using Status = std::expected<void, RetrieveError>;

inline std::unexpected<RetrieveError> fail(RetrieveError e) { return std::unexpected<RetrieveError>(std::move(e)); }

}  // namespace halvern
