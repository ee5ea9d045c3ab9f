// Timing loop for R's lbeta on given argument pairs, the yardstick of the
// search's per-candidate cost. Compiled by bench/search.R with Rcpp::sourceCpp.
#include <Rcpp.h>
#include <Rmath.h>

#include <time.h>

namespace {

double seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

// Nanoseconds per lbeta call for each of `rounds` timed runs of `passes`
// passes over all pairs: column 1 by the wall clock, column 2 by the
// thread's CPU clock (less disturbed when other jobs share the cores).
// [[Rcpp::export]]
Rcpp::NumericMatrix lbeta_ns(Rcpp::NumericVector p, Rcpp::NumericVector q, int passes,
                             int rounds) {
    const R_xlen_t n = p.size();
    const double* pp = p.begin();
    const double* qq = q.begin();
    const double calls = static_cast<double>(passes) * static_cast<double>(n);
    Rcpp::NumericMatrix out(rounds, 2);
    volatile double sink = 0.0;  // keeps the calls from being optimised away
    for (int round = 0; round < rounds; ++round) {
        double s = 0.0;
        const double w0 = seconds(CLOCK_MONOTONIC);
        const double c0 = seconds(CLOCK_THREAD_CPUTIME_ID);
        for (int pass = 0; pass < passes; ++pass) {
            for (R_xlen_t i = 0; i < n; ++i) s += R::lbeta(pp[i], qq[i]);
        }
        const double c1 = seconds(CLOCK_THREAD_CPUTIME_ID);
        const double w1 = seconds(CLOCK_MONOTONIC);
        sink = sink + s;
        out(round, 0) = 1e9 * (w1 - w0) / calls;
        out(round, 1) = 1e9 * (c1 - c0) / calls;
    }
    return out;
}
