/*
 * Exposes seven partition scores to Python as fast-call functions. Each PyMethodDef's function
 * pointer is an instantiation of score_function for one Signature and one library score. That
 * function parses the two arguments and leases the calling thread's kept label buffers through a
 * ThreadLabelBuffers. It then converts both labellings into those buffers, refuses unequal
 * lengths, and returns the score as a Python float. The buffers outlive the call and are released
 * only when their combined capacity passes the library's kept-scratch limit.
 */
#include "tavrel/src/lib/metrics.h"

#include "morva/src/community/graph.h"
#include "morva/src/metrics.h"
#include "morva/src/metrics/buffer.h"
#include "tavrel/src/binding/argparse.h"
#include "tavrel/src/binding/errors.h"
#include "tavrel/src/binding/labels.h"

namespace tavrel {

namespace {

using Score = double (*)(morva::metrics::Labels, morva::metrics::Labels);

// The two label copies of a score call, kept by the thread for its next call (up to the library's
// limit for kept working memory), so that scoring many labellings in turn does not fault fresh memory
// in for each. A call that finds them in use, one made while converting the labels of another (by an
// item's __index__, say), converts into buffers of its own.
struct LabelBuffers {
    morva::LabelVector labels_true, labels_pred;
    // Set while a ThreadLabelBuffers holds this instance. A nested call sees it set and falls back
    // to its own pair instead of overwriting labels still being converted.
    bool in_use = false;
};

// Lease on the thread's kept buffers for one score call. If they are already lent, the object's
// own_ pair is used instead and is freed with it.
class ThreadLabelBuffers {
public:
    ThreadLabelBuffers() {
        // Constructed on the thread's first score call and kept until the thread ends. Being per
        // thread, the in_use flag needs no atomic access.
        thread_local LabelBuffers kept;
        if (!kept.in_use) {
            kept.in_use = true;
            kept_ = &kept;
        }
    }
    ~ThreadLabelBuffers() {
        // A lease that fell back to own_ has nothing to give back; own_ is destroyed with the
        // object.
        if (kept_ == nullptr) return;
        const std::size_t bytes = morva::metrics::capacity_bytes(kept_->labels_true) +
                                  morva::metrics::capacity_bytes(kept_->labels_pred);
        // Only oversized buffers are released. This stops one very long labelling from pinning its
        // memory in the thread, while buffers under the limit keep their capacity for the next
        // call.
        if (bytes > morva::metrics::kKeptScratchBytes) {
            morva::metrics::release(kept_->labels_true);
            morva::metrics::release(kept_->labels_pred);
        }
        // Cleared last, so the release above is finished before a later call can claim the pair.
        kept_->in_use = false;
    }
    // A copy would share kept_ and clear in_use twice, handing the buffers to a second user while
    // the first still writes them.
    ThreadLabelBuffers(const ThreadLabelBuffers&) = delete;
    ThreadLabelBuffers& operator=(const ThreadLabelBuffers&) = delete;

    // Returns the kept pair when the lease succeeded, otherwise own_. The reference is valid only
    // while this object lives.
    morva::LabelVector& labels_true() { return kept_ ? kept_->labels_true : own_.labels_true; }
    morva::LabelVector& labels_pred() { return kept_ ? kept_->labels_pred : own_.labels_pred; }

private:
    // Null when the thread's buffers were already in use at construction.
    LabelBuffers* kept_ = nullptr;
    LabelBuffers own_;
};

// Every score function: both labellings converted in parameter order (native arrays read in place),
// their lengths compared, then the library score with the reference labelling first.
template <const Signature& signature, Score score>
PyObject* score_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        Arguments<2> arguments(signature, args, nargs, kwnames);
        // Declared before the extracted labels, so the converted copies the labels may point into
        // outlive them until the score returns.
        ThreadLabelBuffers buffers;
        const auto [labels_true, labels_pred] =
            extract_label_pair(arguments[0], arguments[1], buffers.labels_true(), buffers.labels_pred());
        // Unequal lengths, say 3 and 4 labels, raise a ValueError before the score runs, with the
        // library's wording of the two sizes.
        if (labels_true.size() != labels_pred.size()) {
            raise_value_error(morva::metrics::length_mismatch_message(labels_true.size(), labels_pred.size()));
        }
        // release hands the new float reference to the caller.
        return check(PyFloat_FromDouble(score(labels_true, labels_pred))).release();
    });
}

// Each signature gives the name used in messages and the two keyword names. The trailing 2 makes
// both arguments required, where knn_graph's 1 leaves k optional.
const Signature nmi_signature{"nmi()", {"labels_true", "labels_pred"}, 2};
const Signature ari_signature{"ari()", {"labels_true", "labels_pred"}, 2};
const Signature v_measure_signature{"v_measure()", {"labels_true", "labels_pred"}, 2};
const Signature purity_signature{"purity()", {"labels_true", "labels_pred"}, 2};
const Signature homogeneity_signature{"homogeneity()", {"labels_true", "labels_pred"}, 2};
const Signature completeness_signature{"completeness()", {"labels_true", "labels_pred"}, 2};
const Signature fowlkes_mallows_signature{"fowlkes_mallows()", {"labels_true", "labels_pred"}, 2};

// Signature is bound by reference as a template argument, so each signature must be an object with
// static storage, as the namespace-scope constants above are.
template <const Signature& signature, Score score>
PyCFunction entry() {
    return as_cfunction(&score_function<signature, score>);
}

}  // namespace

// The docstrings share their argument block.
#define TAVREL_LABEL_ARGS                                                          \
    "Args:\n"                                                                      \
    "    labels_true: Cluster assignments. Accepts numpy int array or list[int].\n" \
    "    labels_pred: Cluster assignments. Accepts numpy int array or list[int].\n"

// The "name(args)\n--\n\n" head of each docstring is CPython's text-signature form, from which the
// function's __text_signature__ is taken.
PyMethodDef nmi_def = {
    "nmi", entry<nmi_signature, &morva::metrics::nmi>(), METH_FASTCALL | METH_KEYWORDS,
    "nmi(labels_true, labels_pred)\n--\n\n"
    "Normalized Mutual Information between two clusterings.\n\n" TAVREL_LABEL_ARGS
    "\nReturns:\n"
    "    float: NMI in [0, 1]. 1.0 means identical clusterings."};

PyMethodDef ari_def = {
    "ari", entry<ari_signature, &morva::metrics::ari>(), METH_FASTCALL | METH_KEYWORDS,
    "ari(labels_true, labels_pred)\n--\n\n"
    "Adjusted Rand Index between two clusterings.\n\n" TAVREL_LABEL_ARGS
    "\nReturns:\n"
    "    float: ARI in [-1, 1]. 1.0 means identical, 0.0 means random."};

PyMethodDef v_measure_def = {
    "v_measure", entry<v_measure_signature, &morva::metrics::v_measure>(), METH_FASTCALL | METH_KEYWORDS,
    "v_measure(labels_true, labels_pred)\n--\n\n"
    "V-Measure: harmonic mean of homogeneity and completeness.\n\n" TAVREL_LABEL_ARGS
    "\nReturns:\n"
    "    float: V-measure in [0, 1]."};

PyMethodDef purity_def = {
    "purity", entry<purity_signature, &morva::metrics::purity>(), METH_FASTCALL | METH_KEYWORDS,
    "purity(labels_true, labels_pred)\n--\n\n"
    "Purity of clustering with respect to ground truth.\n\n" TAVREL_LABEL_ARGS
    "\nReturns:\n"
    "    float: Purity in [0, 1]. 1.0 means each cluster is pure."};

PyMethodDef homogeneity_def = {
    "homogeneity", entry<homogeneity_signature, &morva::metrics::homogeneity>(), METH_FASTCALL | METH_KEYWORDS,
    "homogeneity(labels_true, labels_pred)\n--\n\n"
    "Homogeneity: each cluster contains only members of a single class.\n\n" TAVREL_LABEL_ARGS
    "\nReturns:\n"
    "    float: Homogeneity in [0, 1]."};

PyMethodDef completeness_def = {
    "completeness", entry<completeness_signature, &morva::metrics::completeness>(), METH_FASTCALL | METH_KEYWORDS,
    "completeness(labels_true, labels_pred)\n--\n\n"
    "Completeness: all members of a class are assigned to the same cluster.\n\n" TAVREL_LABEL_ARGS
    "\nReturns:\n"
    "    float: Completeness in [0, 1]."};

PyMethodDef fowlkes_mallows_def = {
    "fowlkes_mallows", entry<fowlkes_mallows_signature, &morva::metrics::fowlkes_mallows>(),
    METH_FASTCALL | METH_KEYWORDS,
    "fowlkes_mallows(labels_true, labels_pred)\n--\n\n"
    "Fowlkes-Mallows Index: geometric mean of pairwise precision and recall.\n\n" TAVREL_LABEL_ARGS
    "\nReturns:\n"
    "    float: FMI in [0, 1]. 1.0 means identical clusterings."};

#undef TAVREL_LABEL_ARGS

}  // namespace tavrel
