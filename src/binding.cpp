// The .Call routines and their registration with R, and the conversion of the
// exact sum's arguments and result.
//
// Each routine turns every failure into an R condition. The search and the
// fixed-tree routine convert their arguments inside Rcpp's random-number
// scope; the scope is left (and R's
// random-number state stored back) before the condition is signalled.
#include "model.h"
#include "search.h"

#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cmath>

RcppExport SEXP _quorvel_qv_smc_cpp(SEXP xSEXP, SEXP groupSEXP, SEXP priorSEXP,
                                    SEXP controlSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type x(xSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type group(groupSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type control(controlSEXP);
    rcpp_result_gen = Rcpp::wrap(qv_smc_cpp(x, group, prior, control));
    return rcpp_result_gen;
    END_RCPP
}

RcppExport SEXP _quorvel_qv_fixed_cpp(SEXP childrenSEXP, SEXP countsSEXP, SEXP fractionSEXP,
                                      SEXP depthSEXP, SEXP priorSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type children(childrenSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type counts(countsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type fraction(fractionSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type depth(depthSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type prior(priorSEXP);
    rcpp_result_gen = Rcpp::wrap(qv_fixed_cpp(children, counts, fraction, depth, prior));
    return rcpp_result_gen;
    END_RCPP
}

// The exact sum draws no random numbers, so it leaves R's generator alone:
// no random-number scope, which would create a seed where there is none.
RcppExport SEXP _quorvel_qv_exact_cpp(SEXP xSEXP, SEXP groupSEXP, SEXP priorSEXP,
                                      SEXP most_cellsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type x(xSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type group(groupSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<double>::type most_cells(most_cellsSEXP);
    rcpp_result_gen = Rcpp::wrap(qv_exact_cpp(x, group, prior, most_cells));
    return rcpp_result_gen;
    END_RCPP
}

namespace {

Rcpp::NumericVector numbers(const std::vector<double>& values) {
    Rcpp::NumericVector out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = std::isnan(values[i]) ? NA_REAL : values[i];
    }
    return out;
}

}  // namespace

Rcpp::List qv_exact_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group, Rcpp::List prior_list,
                        double most_cells) {
    qv::Prior prior(prior_list, 1);
    if (group.size() < x.nrow()) Rcpp::stop("Invalid group: it needs one entry per row of x.");
    if (prior.split_grid < 1 || x.ncol() < 1) {
        Rcpp::stop("No candidate cuts: \"split_grid\" and the number of columns of x must be 1 or more.");
    }
    // As in the search: a cell's candidates are held at once.
    if (static_cast<double>(prior.split_grid) * x.ncol() > 1e7) {
        Rcpp::stop("Invalid prior split_grid: split_grid times the number of columns of x "
                   "must be at most 10000000.");
    }
    qv::UnitData data;
    data.rows = static_cast<std::size_t>(x.nrow());
    data.cols = x.ncol();
    data.columns = x.begin();
    data.group = group.begin();
    qv::ExactSum sum;
    try {
        sum = qv::exact_sum(data, prior, most_cells, [] { Rcpp::checkUserInterrupt(); });
    } catch (const qv::TooManyCells& e) {
        Rcpp::stop(e.what());
    }
    int deepest = 0;
    for (const qv::Node& node : sum.tree.nodes) deepest = std::max(deepest, node.depth);
    qv::reach_depth(prior, deepest);
    return Rcpp::List::create(
        Rcpp::Named("log_evidence") = sum.log_evidence,
        Rcpp::Named("log_evidence_null") = sum.log_evidence_null,
        Rcpp::Named("prob_null") = sum.prob_null, Rcpp::Named("prior_null") = sum.prior_null,
        Rcpp::Named("cells") = static_cast<double>(sum.cells),
        Rcpp::Named("tree") = qv::table(sum.tree, prior),
        Rcpp::Named("prob_cell") = numbers(sum.prob_cell),
        Rcpp::Named("prob_cell_differ") = numbers(sum.prob_cell_differ));
}

// R stores every routine as a generic function pointer; going through
// void (*)() is the conversion the compiler accepts for any signature.
template <typename Function>
DL_FUNC routine(Function function) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(function));
}

static const R_CallMethodDef call_entries[] = {
    {"_quorvel_qv_smc_cpp", routine(&_quorvel_qv_smc_cpp), 4},
    {"_quorvel_qv_fixed_cpp", routine(&_quorvel_qv_fixed_cpp), 5},
    {"_quorvel_qv_exact_cpp", routine(&_quorvel_qv_exact_cpp), 4},
    {NULL, NULL, 0}};

RcppExport void R_init_quorvel(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
