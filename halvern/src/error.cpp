/*
 * Turns a RetrieveError into text: message() visits the held alternative with MessageOf, whose
 * matching overload adds that alternative's payload to a fixed phrase.
 */
#include "halvern/src/error.h"

namespace halvern {

namespace {

struct MessageOf {
    std::string operator()(const EmptyIndex&) const { return "index is empty"; }
    std::string operator()(const InvalidParameter& e) const { return "invalid parameter: " + e.message; }
    // With query_dim 3 and doc_dim 4 this gives "dimension mismatch: query has 3 dimensions,
    // document has 4".
    std::string operator()(const DimensionMismatch& e) const {
        return "dimension mismatch: query has " + std::to_string(e.query_dim) + " dimensions, document has " +
               std::to_string(e.doc_dim);
    }
};

}  // namespace

std::string RetrieveError::message() const { return std::visit(MessageOf{}, kind_); }

}  // namespace halvern
