// The .Call routines and their registration with R.
//
// Each routine turns every failure into an R condition. The search and the
// fixed-tree routine convert their arguments inside Rcpp's random-number
// scope; the scope is left (and R's random-number state stored back) before
// the condition is signalled.
#include <Rcpp.h>

#include <R_ext/Rdynload.h>

// The entry functions, in convert.cpp.
Rcpp::List qv_smc_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group, Rcpp::List prior,
                      Rcpp::List control);
Rcpp::List qv_fixed_cpp(Rcpp::IntegerMatrix children, Rcpp::IntegerMatrix counts,
                        Rcpp::NumericVector fraction, Rcpp::IntegerVector depth,
                        Rcpp::List prior);
Rcpp::List qv_searches_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group,
                           Rcpp::List prior, Rcpp::List control, int count);
Rcpp::List qv_exact_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group, Rcpp::List prior,
                        double most_cells, Rcpp::NumericMatrix regions, bool by_variable);
Rcpp::List qv_exact_tied_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerVector group,
                             Rcpp::List prior, double most_cells, Rcpp::NumericMatrix regions,
                             bool by_variable, Rcpp::NumericMatrix spans, bool keep);
Rcpp::List qv_relabelled_cpp(Rcpp::NumericMatrix x, Rcpp::IntegerMatrix groups,
                             Rcpp::List prior, double most_cells, Rcpp::NumericMatrix spans,
                             SEXP record);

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
                                      SEXP most_cellsSEXP, SEXP regionsSEXP,
                                      SEXP by_variableSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type x(xSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type group(groupSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<double>::type most_cells(most_cellsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type regions(regionsSEXP);
    Rcpp::traits::input_parameter<bool>::type by_variable(by_variableSEXP);
    rcpp_result_gen =
        Rcpp::wrap(qv_exact_cpp(x, group, prior, most_cells, regions, by_variable));
    return rcpp_result_gen;
    END_RCPP
}

// `count` searches in one scope draw the same numbers in the same order as
// `count` calls of the search routine, each in a scope of its own.
RcppExport SEXP _quorvel_qv_searches_cpp(SEXP xSEXP, SEXP groupSEXP, SEXP priorSEXP,
                                         SEXP controlSEXP, SEXP countSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type x(xSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type group(groupSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type control(controlSEXP);
    Rcpp::traits::input_parameter<int>::type count(countSEXP);
    rcpp_result_gen = Rcpp::wrap(qv_searches_cpp(x, group, prior, control, count));
    return rcpp_result_gen;
    END_RCPP
}

// The exact sum with no cut among tied values (`spans`, see qv::TieSpans);
// with `keep`, its cells' record for relabellings.
RcppExport SEXP _quorvel_qv_exact_tied_cpp(SEXP xSEXP, SEXP groupSEXP, SEXP priorSEXP,
                                           SEXP most_cellsSEXP, SEXP regionsSEXP,
                                           SEXP by_variableSEXP, SEXP spansSEXP, SEXP keepSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type x(xSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type group(groupSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<double>::type most_cells(most_cellsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type regions(regionsSEXP);
    Rcpp::traits::input_parameter<bool>::type by_variable(by_variableSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type spans(spansSEXP);
    Rcpp::traits::input_parameter<bool>::type keep(keepSEXP);
    rcpp_result_gen = Rcpp::wrap(
        qv_exact_tied_cpp(x, group, prior, most_cells, regions, by_variable, spans, keep));
    return rcpp_result_gen;
    END_RCPP
}

// The exact sum under each relabelling of `groups` (one column each), with
// no cut among tied values (`spans`), from the exact sum's `record` when it
// holds one.
RcppExport SEXP _quorvel_qv_relabelled_cpp(SEXP xSEXP, SEXP groupsSEXP, SEXP priorSEXP,
                                           SEXP most_cellsSEXP, SEXP spansSEXP,
                                           SEXP recordSEXP) {
    BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type x(xSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type groups(groupsSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type prior(priorSEXP);
    Rcpp::traits::input_parameter<double>::type most_cells(most_cellsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type spans(spansSEXP);
    rcpp_result_gen = Rcpp::wrap(qv_relabelled_cpp(x, groups, prior, most_cells, spans, recordSEXP));
    return rcpp_result_gen;
    END_RCPP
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
    {"_quorvel_qv_exact_cpp", routine(&_quorvel_qv_exact_cpp), 6},
    {"_quorvel_qv_searches_cpp", routine(&_quorvel_qv_searches_cpp), 5},
    {"_quorvel_qv_exact_tied_cpp", routine(&_quorvel_qv_exact_tied_cpp), 8},
    {"_quorvel_qv_relabelled_cpp", routine(&_quorvel_qv_relabelled_cpp), 6},
    {NULL, NULL, 0}};

RcppExport void R_init_quorvel(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
