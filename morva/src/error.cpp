/*
 * Turns an Error into text: std::visit dispatches the stored variant to the MessageOf overload for
 * its alternative, which formats the payload.
 */
#include "morva/src/error.h"

namespace morva {

namespace {

struct MessageOf {
    std::string operator()(const EmptyInput&) const { return "empty input provided"; }
    // Example: DimensionMismatch{3, 5} reads "dimension mismatch: expected 3, found 5".
    std::string operator()(const DimensionMismatch& e) const {
        return "dimension mismatch: expected " + std::to_string(e.expected) + ", found " +
               std::to_string(e.found);
    }
    std::string operator()(const ShapeMismatch& e) const {
        return "shape mismatch: expected " + e.expected + ", actual " + e.actual;
    }
    std::string operator()(const OversizedRow& e) const {
        return "embedding row " + std::to_string(e.row) +
               " is too large: its squared norm exceeds 2**126, so its float32 similarities could overflow";
    }
    std::string operator()(const Other& e) const { return e.message; }
};

}  // namespace

std::string Error::message() const { return std::visit(MessageOf{}, kind_); }

}  // namespace morva
