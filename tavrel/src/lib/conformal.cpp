/*
 * Exposes a split-conformal predictor to Python as a class whose objects hold a library record,
 * the method text and a calibrated flag. Construction converts the method text and summing matrix,
 * refuses "wls" and "mint", and stores the record. calibrate() reads actuals and forecasts
 * transposed and runs check_calibration before calibrate_transposed; only when both succeed does
 * it set the flag. predict() refuses to run until the flag is set, then returns lower and upper
 * bounds as two arrays. calibrate() holds an ExclusiveBorrow on the object, while predict() and
 * repr() hold a SharedBorrow.
 */
#include "tavrel/src/lib/conformal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/src/hierarchy/conformal.h"
#include "tavrel/src/binding/argparse.h"
#include "tavrel/src/binding/convert.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/matrix.h"
#include "tavrel/src/binding/numpy.h"
#include "tavrel/src/binding/pyclass.h"

namespace tavrel {

namespace {

namespace rec = morva::reconciliation;

// The library record plus what only the Python object keeps: the method text as passed, and
// whether a calibration has ever succeeded.
struct Predictor {
    // Built once in new_conformal from the summing matrix and the parsed method; calibrate() and
    // predict() both act on this record.
    morva::HierarchicalConformal record;
    // Kept only for repr; it is "ols" when the caller omits method.
    std::string method_name;
    // Set to true after a successful calibrate_transposed and never reset, so a later failed
    // calibration leaves it as it was.
    bool calibrated = false;
};

// Each object it creates carries a `record` field holding the Predictor and a `borrow` field that
// the borrow guards use.
PyClass<Predictor> conformal_class{"HierarchicalConformal"};

// The trailing count matches how many leading parameters the code treats as required: here only
// summing_matrix, because method may be absent.
const Signature new_signature{"HierarchicalConformal.__new__()", {"summing_matrix", "method"}, 1};
const Signature calibrate_signature{
    "HierarchicalConformal.calibrate()", {"y_calib", "y_hat_calib", "alpha"}, 3};
const Signature predict_signature{"HierarchicalConformal.predict()", {"y_hat"}, 1};

// The constructor has no way to pass weights or a covariance, so "wls" and "mint" can never be
// built here; say so instead of only naming the missing payload.
rec::ReconciliationMethod method_without_payload(const std::string& text, std::uint64_t m) {
    if (text == "wls") {
        raise_value_error(
            "weights required for wls; HierarchicalConformal takes no weights, so only method 'ols' "
            "is available");
    }
    if (text == "mint") {
        raise_value_error(
            "covariance required for mint; HierarchicalConformal takes no covariance, so only method "
            "'ols' is available");
    }
    // Any other text, valid or not, is left to parse_method, with m as the number of series and no
    // weights or covariance.
    return parse_method(text, m, std::nullopt, std::nullopt);
}

// Formats alpha as Python's repr would ('r' mode), adding ".0" to whole numbers so that 1 shows as
// "1.0". The returned buffer is owned by the caller and must be released with PyMem_Free.
std::string float_repr(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw PyErrorSet{};
    // Copies the text before the buffer is freed on the next line.
    std::string result(text);
    PyMem_Free(text);
    return result;
}

// A calibration the predictor cannot make: no samples, no usable conformal rank, or actuals for
// series the summing matrix does not have.
[[noreturn]] void raise_calibration_problem(morva::CalibrationProblem problem, std::uint64_t actual_series,
                                            double alpha, const morva::Matrix& summing_matrix) {
    // Every case raises, so control never leaves the switch for a known enumerator.
    switch (problem) {
        case morva::CalibrationProblem::NoSamples:
            raise_value_error("calibration needs at least one sample, but y_calib has no columns");
        case morva::CalibrationProblem::AlphaNotBelowOne:
            // For example, alpha = 1.5 gives "alpha must be below 1 and not NaN, got 1.5".
            raise_value_error("alpha must be below 1 and not NaN, got " + float_repr(alpha));
        case morva::CalibrationProblem::TooManyActualRows:
            // actual_series is the column count of the transposed actuals, which is the row count
            // of y_calib as the caller passed it.
            raise_value_error("y_calib has " + std::to_string(actual_series) +
                              " rows, but the summing matrix has only " +
                              std::to_string(summing_matrix.rows()) + " series");
    }
    // Reached only if `problem` holds a value outside the three enumerators handled above.
    throw Panic("unknown calibration problem");
}

PyObject* new_conformal(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        NewArguments<2> arguments(new_signature, args, kwargs);
        // The method text is converted before the matrix, which is converted before the text is parsed.
        std::string method_name =
            arguments[1] != nullptr ? convert_arg("method", [&] { return to_text(arguments[1]); }) : "ols";
        // A bad matrix is reported before the method text is checked, so "wls" combined with a bad
        // matrix raises the matrix error.
        morva::Matrix summing_matrix = extract_mat2d(arguments[0]);
        // m is the number of rows of the summing matrix, one per series in the hierarchy.
        auto method = method_without_payload(method_name, std::uint64_t(summing_matrix.rows()));
        // The matrix and the method are moved into the record, and the object starts uncalibrated.
        return conformal_class.create(
            type, Predictor{morva::HierarchicalConformal(std::move(summing_matrix), std::move(method)),
                            std::move(method_name), false});
    });
}

PyObject* calibrate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<3> arguments(calibrate_signature, args, nargs, kwnames);
        auto& object = conformal_class.cast(self);
        ExclusiveBorrow borrow(self, object.borrow);
        // alpha is converted before either matrix, so a bad alpha is reported even when the
        // matrices are also bad.
        const double alpha = convert_arg("alpha", [&] { return to_f64(arguments[2]); });
        // Both read transposed (one row per sample), the layout in which calibration works.
        const morva::Matrix actuals_t = extract_mat2d_transposed(arguments[0]);
        const morva::Matrix forecasts_t = extract_mat2d_transposed(arguments[1]);

        Predictor& predictor = object.record;
        // After transposing, rows are samples and columns are series. For example, a y_calib of
        // shape (5, 100) becomes a 100×5 matrix, giving 100 samples and 5 series.
        if (const auto problem = predictor.record.check_calibration(
                std::uint64_t(actuals_t.rows()), std::uint64_t(actuals_t.cols()), alpha)) {
            raise_calibration_problem(*problem, std::uint64_t(actuals_t.cols()), alpha,
                                      predictor.record.summing_matrix());
        }
        // Runs only after the checks above pass; any failure from the library itself goes through
        // raise_library_error.
        auto calibrated = predictor.record.calibrate_transposed(actuals_t, forecasts_t, alpha);
        if (!calibrated) raise_library_error(calibrated.error());
        predictor.calibrated = true;
        // Returns a new reference to None.
        return Ref::borrow(Py_None).release();
    });
}

// Copies the rows() entries of column 0, reading them as one contiguous run that starts at
// col(0).data().
std::vector<double> first_column(const morva::Matrix& matrix) {
    const double* data = matrix.col(0).data();
    return std::vector<double>(data, data + matrix.rows());
}

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<1> arguments(predict_signature, args, nargs, kwnames);
        auto& object = conformal_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        const Predictor& predictor = object.record;
        // Checked before y_hat is converted, so an uncalibrated predictor raises RuntimeError even
        // when the input is also bad.
        if (!predictor.calibrated) raise(PyExc_RuntimeError, "must call calibrate() before predict()");

        const morva::Matrix forecasts = extract_vec1d(arguments[0]);
        auto intervals = predictor.record.predict_intervals(forecasts);
        if (!intervals) raise_library_error(intervals.error());
        // Each array is owned by a Ref, so if building `upper` throws, `lower` is still released.
        Ref lower = check(f64_vector_to_array(first_column(intervals->lower)));
        Ref upper = check(f64_vector_to_array(first_column(intervals->upper)));
        // PyTuple_Pack adds its own references to both arrays, and the Refs drop theirs when the
        // function returns.
        return check(PyTuple_Pack(2, lower.get(), upper.get())).release();
    });
}

// An uncalibrated default object gives "HierarchicalConformal(method='ols', calibrated=false)".
PyObject* repr(PyObject* self) noexcept {
    return guarded([&] {
        auto& object = conformal_class.cast(self);
        SharedBorrow borrow(self, object.borrow);
        const Predictor& predictor = object.record;
        const std::string text = "HierarchicalConformal(method='" + predictor.method_name +
                                 "', calibrated=" + (predictor.calibrated ? "true" : "false") + ")";
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
            .release();
    });
}


// The null entry at the end terminates the table.
PyMethodDef methods[] = {
    {"calibrate", as_cfunction(calibrate), METH_FASTCALL | METH_KEYWORDS,
     "calibrate($self, y_calib, y_hat_calib, alpha)\n--\n\n"
     "Calibrate using held-out data to determine conformal quantiles.\n"
     "\n"
     "Args:\n"
     "    y_calib: True values, shape (m, n_calib). Accepts numpy ndarray\n"
     "        or list[list[float]].\n"
     "    y_hat_calib: Base forecasts, shape (m, n_calib). Accepts numpy\n"
     "        ndarray or list[list[float]].\n"
     "    alpha: Miscoverage level (e.g. 0.1 for 90% coverage)."},
    {"predict", as_cfunction(predict), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, y_hat)\n--\n\n"
     "Predict reconciled intervals for new base forecasts.\n"
     "\n"
     "Args:\n"
     "    y_hat: Base forecast vector (m,). Accepts numpy ndarray or\n"
     "        list[float].\n"
     "\n"
     "Returns:\n"
     "    tuple[numpy.ndarray, numpy.ndarray]: (lower, upper) bounds,\n"
     "        each shape (m,)."},
    {nullptr, nullptr, 0, nullptr},
};

// The first line, followed by the "--" separator, is the text signature that inspect reads for the
// constructor.
const char* const class_doc =
    "HierarchicalConformal(summing_matrix, method=\"ols\")\n--\n\n"
    "Hierarchical conformal predictor.\n"
    "\n"
    "Wraps forecast reconciliation with split-conformal calibration to\n"
    "produce prediction intervals that respect the hierarchy.\n"
    "\n"
    "Args:\n"
    "    summing_matrix: 2D array (m x n) defining the hierarchy. Accepts\n"
    "        numpy ndarray or list[list[float]].\n"
    "    method: Reconciliation method -- \"ols\", \"wls\", or \"mint\".";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_new, reinterpret_cast<void*>(new_conformal)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

// Combines the slots above with the class wrapper to produce the type object.
PyObject* hierarchical_conformal_type() { return conformal_class.type(slots); }

}  // namespace tavrel
