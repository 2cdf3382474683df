// The library's error value: every fallible morva operation returns its result or an Error.
// Errors are plain values; the Python module turns each into a RuntimeError carrying message() (an
// OversizedRow into a ValueError).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace morva {

// A graph without nodes, or an embedding list without rows.
struct EmptyInput {};

// Embedding rows of unequal length: the first row's length, then the first differing length.
struct DimensionMismatch {
    std::uint64_t expected;
    std::uint64_t found;
};

// Shapes of reconciliation or calibration inputs that do not fit together.
struct ShapeMismatch {
    std::string expected;
    std::string actual;
};

// An embedding row, holding no NaN, whose squared norm exceeds 2^126: its float32 similarities could
// overflow. The caller must scale it down, so the module raises ValueError for it.
struct OversizedRow {
    std::uint64_t row;
};

// Any other failure, carried as its text (a neighbour-index error, a singular system).
struct Other {
    std::string message;
};

class Error {
public:
    using Kind = std::variant<EmptyInput, DimensionMismatch, ShapeMismatch, OversizedRow, Other>;

    Error(Kind kind) : kind_(std::move(kind)) {}
    Error(EmptyInput e) : kind_(e) {}
    Error(DimensionMismatch e) : kind_(e) {}
    Error(ShapeMismatch e) : kind_(std::move(e)) {}
    Error(OversizedRow e) : kind_(e) {}
    Error(Other e) : kind_(std::move(e)) {}

    const Kind& kind() const { return kind_; }
    template <class T> bool is() const { return std::holds_alternative<T>(kind_); }

    // The text form: the variant's message with its payload filled in.
    std::string message() const;

private:
    Kind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace morva
