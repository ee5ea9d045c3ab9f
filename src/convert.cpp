// The engine on R's objects. The entry functions of the routines read R's
// arguments into the engine's plain records, run the engine with R's
// generator and interrupt check, and build R's result lists. The engine's
// failures become the exceptions that the routines' wrappers signal as R
// conditions: an error of the engine the same as one raised with
// Rcpp::stop(), its interrupt as R's interrupt.
#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "model.h"
#include "search.h"

namespace {

// ---- from R -------------------------------------------------------------------

qv::PriorSettings read_prior(const Rcpp::List& prior) {
    // Read in a fixed order so that the first missing key is the one reported.
    qv::PriorSettings s;
    s.max_depth = Rcpp::as<int>(prior["max_depth"]);
    s.split_grid = Rcpp::as<int>(prior["split_grid"]);
    s.min_node = Rcpp::as<int>(prior["min_node"]);
    s.midpoint_spike = Rcpp::as<bool>(prior["midpoint_spike"]);
    s.gamma = Rcpp::as<double>(prior["gamma"]);
    s.beta = Rcpp::as<double>(prior["beta"]);
    s.prune = Rcpp::as<double>(prior["prune"]);
    s.precision = Rcpp::as<double>(prior["precision"]);
    s.eta = Rcpp::as<double>(prior["eta"]);
    return s;
}

qv::Control read_control(const Rcpp::List& control) {
    qv::Control c;
    c.particles = Rcpp::as<int>(control["particles"]);
    c.ess_threshold = Rcpp::as<double>(control["ess_threshold"]);
    c.resample_power = Rcpp::as<double>(control["resample_power"]);
    c.keep_particles = Rcpp::as<bool>(control["keep_particles"]);
    return c;
}

qv::IntMatrix int_matrix(const Rcpp::IntegerMatrix& m) {
    return {m.begin(), m.nrow(), m.ncol()};
}

// ---- what the engine asks of R ------------------------------------------------

// R's lbeta under unwind protection (see qv::LbetaFunction): a warning's jump
// becomes Rcpp's exception, which leaves the engine's frames as any other
// exception does and is resumed as the jump by the routine's wrapper.
SEXP lbeta_of(void* data) {
    double* v = static_cast<double*>(data);
    v[2] = R::lbeta(v[0], v[1]);
    return R_NilValue;
}

double guarded_lbeta(double a, double b) {
    double v[3] = {a, b, 0.0};
    Rcpp::unwindProtect(&lbeta_of, v);
    return v[2];
}

// R's check for a pending interrupt, run where its jump cannot leave.
void check_pending(void*) { R_CheckUserInterrupt(); }

qv::Host r_host() {
    qv::Host host;
    host.uniform = [] { return R::runif(0.0, 1.0); };
    host.interrupted = [] { return R_ToplevelExec(check_pending, nullptr) == FALSE; };
    return host;
}

// Runs part of an analysis, turning the engine's failures into Rcpp's.
template <typename Part>
auto engine(Part part) -> decltype(part()) {
    try {
        return part();
    } catch (const qv::Error& failure) {
        throw Rcpp::exception(failure.what());
    } catch (const qv::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
}

// ---- to R ---------------------------------------------------------------------

// Named columns of `rows` entries each as a data frame, with the attributes
// as.data.frame() gives them, set directly: going through R's
// as.data.frame() cost more than the search on small data when every
// particle's table was asked for.
Rcpp::DataFrame data_frame(Rcpp::List columns, int rows) {
    // R's compact form of the row names 1..rows, as .set_row_names() makes it.
    Rcpp::IntegerVector row_names =
        rows > 0 ? Rcpp::IntegerVector::create(NA_INTEGER, -rows) : Rcpp::IntegerVector(0);
    columns.attr("row.names") = row_names;
    columns.attr("class") = "data.frame";
    return Rcpp::DataFrame(columns);
}

// The node table as R's data frame of seventeen columns, NA where a leaf has
// no value.
Rcpp::DataFrame node_frame(const qv::NodeTable& t) {
    const int n = static_cast<int>(t.node_id.size());
    Rcpp::IntegerVector variable_id = Rcpp::wrap(t.variable_id);
    Rcpp::NumericVector cut_unit = Rcpp::wrap(t.cut_unit), fraction = Rcpp::wrap(t.fraction),
                        prob_difference = Rcpp::wrap(t.prob_difference),
                        effect = Rcpp::wrap(t.effect), a1 = Rcpp::wrap(t.a1),
                        b1 = Rcpp::wrap(t.b1), a2 = Rcpp::wrap(t.a2), b2 = Rcpp::wrap(t.b2);
    Rcpp::CharacterVector reason(n);
    for (int i = 0; i < n; ++i) {
        reason[i] = t.stop_reason[i];
        if (t.split[i]) continue;
        variable_id[i] = NA_INTEGER;
        cut_unit[i] = fraction[i] = NA_REAL;
        prob_difference[i] = effect[i] = NA_REAL;
        a1[i] = b1[i] = a2[i] = b2[i] = NA_REAL;
    }
    Rcpp::List columns = Rcpp::List::create(
        Rcpp::Named("node_id") = Rcpp::wrap(t.node_id),
        Rcpp::Named("parent_id") = Rcpp::wrap(t.parent_id), Rcpp::Named("left") = Rcpp::wrap(t.left),
        Rcpp::Named("right") = Rcpp::wrap(t.right), Rcpp::Named("depth") = Rcpp::wrap(t.depth),
        Rcpp::Named("variable_id") = variable_id, Rcpp::Named("cut_unit") = cut_unit,
        Rcpp::Named("fraction") = fraction, Rcpp::Named("n1") = Rcpp::wrap(t.n1),
        Rcpp::Named("n2") = Rcpp::wrap(t.n2), Rcpp::Named("prob_difference") = prob_difference,
        Rcpp::Named("effect") = effect, Rcpp::Named("a1") = a1, Rcpp::Named("b1") = b1,
        Rcpp::Named("a2") = a2, Rcpp::Named("b2") = b2, Rcpp::Named("stop_reason") = reason);
    return data_frame(columns, n);
}

Rcpp::DataFrame trace_frame(const qv::Trace& trace) {
    const int steps = static_cast<int>(trace.ess.size());
    Rcpp::IntegerVector step(steps);
    for (int s = 0; s < steps; ++s) step[s] = s + 1;
    Rcpp::List columns = Rcpp::List::create(
        Rcpp::Named("step") = step, Rcpp::Named("ess") = Rcpp::wrap(trace.ess),
        Rcpp::Named("unique_trees") = Rcpp::wrap(trace.unique_trees),
        Rcpp::Named("root_ancestors") = Rcpp::wrap(trace.root_ancestors),
        Rcpp::Named("resampled") = Rcpp::wrap(trace.resampled));
    return data_frame(columns, steps);
}

Rcpp::List search_list(const qv::SearchResult& r) {
    // One data frame per distinct tree, shared by the particles that hold it.
    Rcpp::List particles(r.particle_table.size());
    if (!r.particle_table.empty()) {
        Rcpp::List tables(r.tables.size());
        for (std::size_t k = 0; k < r.tables.size(); ++k) tables[k] = node_frame(r.tables[k]);
        for (std::size_t i = 0; i < r.particle_table.size(); ++i) {
            particles[i] = tables[r.particle_table[i]];
        }
    }
    return Rcpp::List::create(
        Rcpp::Named("tree") = node_frame(r.tree), Rcpp::Named("prob_null") = r.prob_null,
        Rcpp::Named("weights") = Rcpp::wrap(r.weights),
        Rcpp::Named("particle_null") = Rcpp::wrap(r.particle_null),
        Rcpp::Named("particle_scores") = Rcpp::wrap(r.particle_scores),
        Rcpp::Named("trace") = trace_frame(r.trace), Rcpp::Named("log_evidence") = r.log_evidence,
        Rcpp::Named("resamples") = r.resamples, Rcpp::Named("proposals") = r.proposals,
        Rcpp::Named("peak_particle_payload_bytes") = static_cast<double>(r.peak_payload),
        Rcpp::Named("particles") = particles);
}

// Numbers with R's NA where the engine has NaN.
Rcpp::NumericVector numbers(const std::vector<double>& values) {
    Rcpp::NumericVector out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = std::isnan(values[i]) ? NA_REAL : values[i];
    }
    return out;
}

// `group` holds `size` labels: one per row, or the first relabelling's of
// a matrix of relabellings.
qv::Samples samples_of(const Rcpp::NumericMatrix& x, const int* group, std::size_t size) {
    qv::Samples samples;
    samples.x = x.begin();
    samples.rows = x.nrow();
    samples.cols = x.ncol();
    samples.group = group;
    samples.group_size = size;
    return samples;
}

qv::Samples samples_of(const Rcpp::NumericMatrix& x, const Rcpp::IntegerVector& group) {
    return samples_of(x, group.begin(), static_cast<std::size_t>(group.size()));
}

// Values of x from which a search collects R's garbage before the engine
// copies them.
const std::size_t gc_values = 4000000;

}  // namespace

namespace {

// The arguments of a search, read and checked in the order of the search
// routine, so that the first fault found is the one reported.
struct SearchArguments {
    qv::Prior prior;
    qv::Control control;
    qv::Samples samples;
};

SearchArguments search_arguments(const Rcpp::NumericMatrix& x, const Rcpp::IntegerVector& group,
                                 const Rcpp::List& prior_list, const Rcpp::List& control_list) {
    // The prior is read and checked before anything else; tables for deeper
    // levels are added as the trees reach them.
    const qv::PriorSettings settings = read_prior(prior_list);
    SearchArguments a;
    a.prior = engine([&] { return qv::make_prior(settings, 1, &guarded_lbeta); });
    a.control = read_control(control_list);
    a.samples = samples_of(x, group);
    engine([&] { qv::check_search(a.samples, a.prior, a.control); });
    return a;
}

}  // namespace

Rcpp::List qv_smc_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group, Rcpp::List prior_list,
                      Rcpp::List control_list) {
    const SearchArguments a = search_arguments(x, group, prior_list, control_list);
    const qv::Prior& prior = a.prior;
    const qv::Control& control = a.control;
    const qv::Samples& samples = a.samples;
    // The engine's copy of the data takes half the matrix's memory. R's checks
    // of the arguments (and the mapping before them) leave temporaries of that
    // size behind, and nothing collects them while the search runs: collecting
    // them first lets the copy and the trees take their place. A full
    // collection costs some 30 ms in a fresh session and more in a large heap,
    // while a search on 4e6 values (a copy of 16 MB) takes seconds: from that
    // size on it costs about 1% and frees tens of MB; below it, it would be
    // most of the time of a small search (and of each of a permutation test's)
    // to free a few MB, which R's own collector reclaims when it next runs.
    if (static_cast<std::size_t>(x.nrow()) * static_cast<std::size_t>(x.ncol()) >= gc_values) {
        R_gc();
    }
    const qv::Host host = r_host();
    return search_list(engine([&] { return qv::search(samples, prior, control, host); }));
}

Rcpp::List qv_searches_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group,
                           Rcpp::List prior_list, Rcpp::List control_list, int count) {
    const SearchArguments a = search_arguments(x, group, prior_list, control_list);
    if (count < 1) {
        Rcpp::stop("Invalid searches: it must be 1 or more.");
    }
    // One collection for all the searches, as a single search makes it (see
    // qv_smc_cpp).
    if (static_cast<std::size_t>(x.nrow()) * static_cast<std::size_t>(x.ncol()) >= gc_values) {
        R_gc();
    }
    const qv::Host host = r_host();
    const std::vector<qv::SearchResult> results =
        engine([&] { return qv::searches(a.samples, a.prior, a.control, host, count); });
    Rcpp::List out(results.size());
    for (std::size_t s = 0; s < results.size(); ++s) out[s] = search_list(results[s]);
    return out;
}

Rcpp::List qv_fixed_cpp(Rcpp::IntegerMatrix children, Rcpp::IntegerMatrix counts,
                        Rcpp::NumericVector fraction, Rcpp::IntegerVector depth,
                        Rcpp::List prior_list) {
    const qv::PriorSettings settings = read_prior(prior_list);
    qv::TreeDescription description;
    description.children = int_matrix(children);
    description.counts = int_matrix(counts);
    description.fraction = fraction.begin();
    description.fraction_size = static_cast<std::size_t>(fraction.size());
    description.depth = depth.begin();
    description.depth_size = static_cast<std::size_t>(depth.size());
    const qv::FixedResult result =
        engine([&] { return qv::score_fixed_tree(description, settings, &guarded_lbeta); });
    Rcpp::DataFrame nodes = node_frame(result.tree);
    return Rcpp::List::create(
        Rcpp::Named("log_evidence") = Rcpp::NumericVector::create(result.log_evidence),
        Rcpp::Named("prob_null") = Rcpp::NumericVector::create(result.prob_null),
        Rcpp::Named("tree") = nodes);
}

namespace {

// The spans of tied values, one row each: the column of x (from 1), the
// lowest and the highest position of the value's rows, and the position of
// the row below them (-Inf or NA for none). Sorted and checked here:
// disjoint within a column, each wider than nothing and above its row below.
qv::TieSpans read_spans(const Rcpp::NumericMatrix& spans, int cols) {
    qv::TieSpans out;
    const std::size_t d = static_cast<std::size_t>(cols);
    out.lo.resize(d);
    out.hi.resize(d);
    out.below.resize(d);
    if (spans.nrow() == 0) return out;
    if (spans.ncol() != 4) {
        Rcpp::stop("Exact sum: a span of tied values needs a column, its lowest and highest "
                   "position and the position below it.");
    }
    std::vector<std::vector<std::array<double, 3>>> by_column(d);
    for (int k = 0; k < spans.nrow(); ++k) {
        const double column = spans(k, 0), lo = spans(k, 1), hi = spans(k, 2);
        const double below = std::isnan(spans(k, 3)) ? -HUGE_VAL : spans(k, 3);
        if (!(column >= 1 && column <= cols && column == std::floor(column)) || !(lo < hi) ||
            !(below < lo)) {
            Rcpp::stop("Exact sum: a span of tied values needs a column of x, a lowest position "
                       "below its highest one and a position below it lower still.");
        }
        by_column[static_cast<std::size_t>(column) - 1].push_back({lo, hi, below});
    }
    for (std::size_t v = 0; v < d; ++v) {
        std::vector<std::array<double, 3>>& at = by_column[v];
        std::sort(at.begin(), at.end());
        for (std::size_t k = 0; k < at.size(); ++k) {
            if (k > 0 && at[k][0] < at[k - 1][1]) {
                Rcpp::stop("Exact sum: the spans of tied values of a column must not overlap.");
            }
            out.lo[v].push_back(at[k][0]);
            out.hi[v].push_back(at[k][1]);
            out.below[v].push_back(at[k][2]);
        }
    }
    out.any = true;
    return out;
}

}  // namespace

Rcpp::List qv_exact_tied_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group,
                             Rcpp::List prior_list, double most_cells,
                             Rcpp::NumericMatrix regions, bool by_variable,
                             Rcpp::NumericMatrix spans, bool keep) {
    const qv::PriorSettings settings = read_prior(prior_list);
    const qv::Prior prior = engine([&] { return qv::make_prior(settings, 1, &guarded_lbeta); });
    const qv::Samples samples = samples_of(x, group);
    engine([&] { qv::check_exact(samples, prior); });
    if (regions.nrow() > 0 && regions.ncol() != 2 * x.ncol()) {
        Rcpp::stop("Exact sum: a region needs a lower and an upper bound on every variable.");
    }
    const qv::TieSpans ties = read_spans(spans, x.ncol());
    // Row k of `regions` holds region k's lower bounds, then its upper ones.
    qv::Regions boxes;
    boxes.count = static_cast<std::size_t>(regions.nrow());
    boxes.bounds.reserve(boxes.count * regions.ncol());
    for (std::size_t k = 0; k < boxes.count; ++k) {
        for (int j = 0; j < regions.ncol(); ++j) boxes.bounds.push_back(regions(k, j));
    }
    const qv::Host host = r_host();
    // The record of the cells, for relabellings (see qv_relabelled_cpp()):
    // held by R, which frees it with the pointer.
    Rcpp::XPtr<qv::SumRecord> record(keep ? new qv::SumRecord() : nullptr, true);
    const qv::ExactSum sum = engine([&] {
        return qv::exact_sum(samples, prior, most_cells, host, boxes, by_variable, ties,
                             keep ? record.get() : nullptr);
    });
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("log_evidence") = sum.log_evidence,
        Rcpp::Named("log_evidence_null") = sum.log_evidence_null,
        Rcpp::Named("prob_null") = sum.prob_null, Rcpp::Named("prior_null") = sum.prior_null,
        Rcpp::Named("cells") = static_cast<double>(sum.cells),
        Rcpp::Named("tree") = node_frame(sum.tree),
        Rcpp::Named("prob_cell") = numbers(sum.prob_cell),
        Rcpp::Named("prob_cell_differ") = numbers(sum.prob_cell_differ),
        Rcpp::Named("prob_region") = numbers(sum.prob_region),
        Rcpp::Named("prob_variable") = numbers(sum.prob_variable));
    if (keep) out["record"] = record;
    return out;
}

Rcpp::List qv_exact_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group, Rcpp::List prior_list,
                        double most_cells, Rcpp::NumericMatrix regions, bool by_variable) {
    return qv_exact_tied_cpp(x, group, prior_list, most_cells, regions, by_variable,
                             Rcpp::NumericMatrix(0, 4), false);
}

Rcpp::List qv_relabelled_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerMatrix groups,
                             Rcpp::List prior_list, double most_cells, Rcpp::NumericMatrix spans,
                             SEXP record) {
    const qv::PriorSettings settings = read_prior(prior_list);
    const qv::Prior prior = engine([&] { return qv::make_prior(settings, 1, &guarded_lbeta); });
    if (groups.nrow() != x.nrow()) {
        Rcpp::stop("Relabelled sums: a relabelling needs one group per row of x.");
    }
    const qv::Samples samples =
        samples_of(x, groups.begin(), static_cast<std::size_t>(groups.nrow()));
    engine([&] { qv::check_exact(samples, prior); });
    const qv::TieSpans ties = read_spans(spans, x.ncol());
    // The cells of the exact sum on the same data, when its record came
    // along; a record that travelled to another process arrives empty.
    const qv::SumRecord* kept = nullptr;
    if (TYPEOF(record) == EXTPTRSXP && R_ExternalPtrAddr(record) != nullptr) {
        kept = static_cast<const qv::SumRecord*>(R_ExternalPtrAddr(record));
        if (kept->rows != x.nrow() || kept->cols != x.ncol()) {
            Rcpp::stop("Relabelled sums: the record is of other data.");
        }
    }
    const qv::Host host = r_host();
    const qv::RelabelledSums sums = engine([&] {
        return qv::relabelled_sums(samples, prior, most_cells, host, ties, groups.begin(),
                                   groups.ncol(), kept);
    });
    return Rcpp::List::create(Rcpp::Named("log_evidence") = Rcpp::wrap(sums.log_evidence),
                              Rcpp::Named("prob_null") = Rcpp::wrap(sums.prob_null),
                              Rcpp::Named("log_evidence_null") = sums.log_evidence_null,
                              Rcpp::Named("prior_null") = sums.prior_null);
}
