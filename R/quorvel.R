#' Compare two multivariate samples
#'
#' Asks whether two samples of multivariate observations come from the same
#' distribution and where they differ. The pooled data are mapped to the unit
#' cube by their pooled ranks, tied values interleaving the two samples (see
#' [qv_mapping()]), every partition tree the prior allows is weighed (summed
#' exactly where that is affordable, see "What is reported", else estimated
#' by the sequential Monte Carlo search of [qv_search()]), and every cut and
#' cell is reported back in the data's own units. The exact sum and the
#' mapping draw no random numbers; the searches draw from R's generator, so
#' an analysis is reproducible under [set.seed()].
#'
#' Three ways to give the samples:
#' * `quorvel(x, y)`: two numeric matrices or data frames with the same
#'   columns (a numeric vector counts as one column);
#' * `quorvel(x, group = g)`: one data set and a vector with two distinct
#'   values telling the samples apart; the first level (of a factor, else the
#'   smaller value) is sample 1;
#' * `quorvel(cbind(a, b) ~ g, data, subset, na.action)`: the variables on the
#'   left (`cbind(a, b)` or `a + b`; `. ~ g` takes every column of `data`
#'   other than those used in `g`), exactly one grouping variable on the
#'   right, with the conventions of [stats::model.frame()]. Every variable
#'   must be numeric, as in the other forms: factors, logicals and text are
#'   refused by name rather than analysed as codes. A computed variable is
#'   named by its expression (`log(mpg)`) or by its name in `cbind()`
#'   (`cbind(lmpg = log(mpg), hp)`).
#'
#' The samples are labelled by the arguments as written (`quorvel(females,
#' males)`), by factor levels or strings of the grouping, or as `g = 1` for a
#' numeric grouping `g`.
#'
#' Rows with `NA`, `NaN` or infinite values (in the variables, the group or
#' the strata) stop the analysis unless `na_action = "drop"`, which removes
#' them and records how many were removed from each sample. Each sample
#' needs at least two rows, and no variable may be constant over the pooled
#' sample.
#'
#' Samples that are not independent (the same units measured twice, blocks,
#' batches) are compared within strata: `strata =` with the stratum of each
#' row, `paired = TRUE` for two samples whose row i are the same unit, or the
#' formula `cbind(a, b) ~ g | block`; see the section Pairs, blocks and
#' batches.
#'
#' @section What is reported:
#' Each tree analysis (see the section Directions) weighs every partition tree
#' its prior allows: the sum over the trees of the prior probability of
#' their cuts times their likelihood. Where it is affordable, at most 1e4
#' rows and at most 5e4 cells that the trees can cut (the default depth in
#' up to 10 variables, and a single variable at any size), the sum is
#' computed exactly by a recursion over the cells, without any Monte Carlo
#' error; elsewhere `qv_control()$searches` independent sequential Monte
#' Carlo searches (see [qv_search()]) estimate it, and the spread of their
#' answers gives the Monte Carlo standard error of the log Bayes factor
#' (`log_bf_se`; 0 when every analysis is exact). `qv_control(method =
#' "exact")` or `"search"` chooses one way everywhere. On a random half of
#' `MASS::Boston` against the other half the default searches gave log Bayes
#' factors from -0.30 to 1.73 under eight seeds; the exact sum gives -0.91
#' (`bench/exact.out`).
#'
#' Where a variable has tied values, the mapping spreads them over their
#' block of ranks (see [qv_mapping()]), and a cut of the grid can fall inside
#' the block. The exact sum moves such a cut to the nearer edge of the block
#' inside its cell (so that the block lies wholly on one side: "at most this
#' value" or "below it"), with the share of the cell left of it, to the
#' nearest 1/256, as its fraction; a cut that no edge inside the cell can
#' take is not offered, and the cell's prior of its cuts is shared among the
#' others. Its cells then hold whole blocks of tied values, their counts are
#' those of the data's values whichever way the ties were placed, and a
#' relabelling of the samples changes only those counts (see "Permutation
#' p-value"). Searches still cut among ties, and their reported cuts are
#' moved off them afterwards (see [qv_cells()]).
#'
#' `log_bf` is the log Bayes factor against the null, the number to report:
#' the factor by which the data move the odds of a difference, whatever
#' one's prior odds. Positive values favour a difference. `prob_null`,
#' printed as P(same distribution), is `1 / (1 + exp(log_bf))`: the
#' posterior probability that the samples come from one distribution at
#' even prior odds, for a reader who holds a difference and none equally
#' likely beforehand. It is the one figure every output calls P(same
#' distribution): `print()`, `summary()`, [as.htest()], [glance()][tidy.quorvel]
#' and the table, print and plot of many groups. The model's own prior puts
#' most of its weight on the null: `prior_null`, the prior probability that
#' no cell of a tree is in the `differ` state, averaged over the trees (for
#' an analysis that searches, that of its reported tree), is about 0.86 at
#' the defaults, and the posterior under those odds,
#' `prob_null_prior_odds`, can stay near 0.3 after a strong factor for a
#' difference; print gives it once, in brackets, with the way the data moved
#' it. When a tree has no cut, `log_bf` is 0, and `quorvel()` warns that the
#' data allow no cut.
#'
#' `log_evidence` is the log marginal likelihood of the mapped data relative
#' to the uniform density on the unit cube; most of it describes the pooled
#' sample's dependence between variables, so compare it only between fits on
#' the same data. The cells (`cells`, [qv_cells()]) are those of one
#' reported tree: for an exact sum, the tree that takes the most probable
#' cut of each cell given that the cell is in a tree; for searches, the
#' best-scoring particle's; refined where the posterior points to a local
#' difference, with no cut among tied values (see [qv_cells()]). A tree
#' chosen on the data would overstate its own cells, so each cell's
#' probability of a difference is not that of the reported tree scored
#' alone but the analysis's posterior probability that the samples differ
#' somewhere within the cell, averaged over every tree it weighs (exactly
#' for an exact sum; for searches, each particle's tree counts the largest
#' probability of a difference among its cells inside the cell, a lower
#' bound). It is given at even prior odds, as P(same distribution) is:
#' the analysis's probability of a difference within the cell given a
#' difference somewhere, times `1 - prob_null`. So no cell is more probably
#' different than the samples are anywhere, a cell inside another is no
#' more probable than it, and where the Bayes factor favours sameness no
#' cell reaches 1/2. `tree_null`, the posterior probability of the null of
#' the reported tree scored alone, is kept as a diagnostic, not as an
#' answer.
#'
#' @section Defaults:
#' The defaults of [qv_prior()] (`max_depth = 3`; `min_node`, `precision`
#' and `eta` from the sample size) were chosen by a simulation study kept
#' with the package's sources (`bench/power.R`, summarised in its README):
#' normal samples of 100 to 2000 observations per sample in 1 to 10
#' variables, with no difference or with a shift, a change of scale or of
#' correlation, a local bump or heavier tails, each analysed by `quorvel()`
#' and by the energy distance test (`energy::eqdist.etest`) on the same data
#' sets (the analysis on the variables, `directions = "axes"`, the only one
#' then). With these defaults no null data set had P(null) below 0.05 and at
#' most 2.5% per cell below 0.5; changes of scale and of correlation were
#' ranked better than by the energy test in every cell, while a location
#' shift was ranked worse by 0.01 to 0.10 in AUC, and heavier tails in 5
#' variables by up to 0.12. Differences that lie in a thin direction of
#' strongly correlated variables are out of reach of cuts on one variable at
#' a time at `max_depth = 3`; the directions of the next section reach them.
#'
#' @section Directions:
#' Cuts on one variable at a time cannot reach a difference that lies across
#' strongly correlated variables (in `MASS::crabs` the sexes differ in the
#' balance of rear width to carapace size, while all five measurements
#' follow size). The principal components of the pooled data, each variable
#' standardised to mean 0 and standard deviation 1, are directions that
#' follow the data's shape; they are computed from the pooled data without
#' the labels, so every relabelling of the permutation test sees the same
#' directions and the test stays exact. Components with a variance below
#' 1e-10 times the largest (a variable that is a combination of others)
#' are left out, and a single variable is analysed once, on its axis.
#'
#' Neither space is better everywhere: rotating finds differences across
#' correlated variables and along directions that mix variables, and loses
#' power on a difference along one independent variable (a change of scale,
#' a local bump). And a tree on all the variables spreads its few cuts over
#' them, so a difference in one variable of several weighs less in it than
#' in a tree on that variable alone (in `MASS::Boston` by `chas`, `dis` and
#' `medv` alone give log Bayes factors of about 1.6, the tree on six
#' variables -1.2). And a cut weighs a shift of location the way a median
#' test does, by the rows on either side of it, where a rank test uses
#' every rank. So by default (`directions = "all"`) four analyses run: a
#' tree on the variables, a tree on the component scores, a tree on each
#' variable alone, and a shift in location (see the section The shift in
#' location), which has no tree. They are read as one model: its
#' alternative is the mixture of the four analyses' alternatives, with
#' prior weights (the third is itself the mixture of the variables' trees,
#' each with weight 1/d), against their common null (no difference
#' anywhere, both samples from one distribution). The weights follow one
#' principle: the prior probability of a difference is shared equally by
#' the two kinds of alternative, a shift in location and a difference of
#' any form that partitions state, and within a kind equally by its
#' analyses, so each tree has 1/6 and the shift 1/2. Its Bayes factor is
#' the weighted mean of the four Bayes factors,
#' `log_bf = log((BF_axes + BF_components + BF_variables) / 6 + BF_shift / 2)`,
#' where `BF_variables` is the mean of the variables' factors; its prior
#' probability of the null, `prior_null`, is the mean of the trees' (for
#' the variables alone the mean of theirs): the shift adds alternatives,
#' not prior mass on the null. Under those odds
#' `prob_null_prior_odds = 1 / (1 + exp(log_bf) * (1 - prior_null) / prior_null)`.
#' Where only trees run (`directions` other than `"all"`, and on large
#' data) they have equal weights, and the factor is their plain mean.
#'
#' The reported tree (`cells`, `engine`, `log_evidence`, and with them the
#' regions, importance and plots) is that of the tree on the variables,
#' whose cells say where in the data's own variables the samples differ,
#' unless another analysis carries clearly more evidence. The tree of the
#' variable with the largest Bayes factor (when that factor favours a
#' difference; its cells are intervals of that variable) replaces it when
#' its log Bayes factor is above the tree's by 2 or more and by as much
#' again as the tree's: at least `max(2 + L, 2 * L)` for the tree's log
#' factor `L`. The tree on the components (cells in directions the user
#' did not measure) replaces the one chosen by the same rule. A user reads
#' the variable that carries a difference by its name (in `MASS::Aids2` by
#' sex, age alone has a log Bayes factor of 10.8, and the cells are on age,
#' `bench/reporting.out`);
#' a difference that only the components see (across correlated variables)
#' is reported on them; a local difference in two variables is stated in
#' both (10% of one sample moved into a small square, 500 rows per sample:
#' print's conclusion holds the square's centre within an area of 0.1 in
#' 16 to 20 of 20 data sets, `bench/conclusion.out`; 17 to 20 before the
#' shift in location joined, which lowers the trees' weight where it sees
#' no shift). When the difference
#' lies on one variable, the reported analysis points to it (first in
#' [qv_importance()]) in 85 of 90 data sets with a factor for a difference,
#' against 86 under the rule before this one, which took the larger of the
#' tree on the variables and the best variable alone (`bench/pointing.out`).
#' The fixed 2 decides on small data; the share, on large data, where every
#' log factor is in the hundreds and two trees that see one difference a
#' little differently lie far apart (2% of sample 2 shifted in two of six
#' variables, 2e5 or 1e6 rows: the components 1.2 to 1.7 times the
#' variables' log factor, on a component that weighs two other variables as
#' much; a shift across correlated variables, 10.9 to 37.9 times;
#' `bench/reporting.R`). The best of d variables is reported only when its
#' factor favours a difference: on data without one, the best of d trees on
#' one variable shows cells of a spurious difference.
#'
#' The shift in location has no tree and is never the reported analysis;
#' its evidence counts in the combined factor all the same, and when it
#' carries most of it, print reads the difference as a shift (see the
#' section The shift in location).
#'
#' `fit$analyses` holds the four, each with its prior `weight`
#' (for the variables alone, the tree of the variable with the largest
#' factor, on that variable, in data units), and
#' `fit$analyses$each_variable$each` the factor of every variable. A cut on a
#' component reads "PC2 <= 0.31", a cut on the score of the standardised
#' variables; print and summary write the components they show by their
#' loadings on the standardised variables, largest first
#' (`PC2 = 0.90 z(RW) - 0.27 z(CL) - ...`), then the same terms in data units
#' (`= 0.35 RW - 0.04 CL - ... - 0.71`), and [qv_directions()] gives them
#' all. `directions = "both"` runs the two trees without the variables
#' alone and without the shift. The analyses of the variables alone reuse the mapped
#' variables. `"all"` leaves them out, and runs the two trees, on large data
#' (1e6 values or more, rows times variables), where a search on one
#' variable costs as much as a tree on all of them or more (on a variable
#' without a difference the particles keep distinct trees, each counted
#' over millions of rows) and the trees have the evidence of many rows; and
#' beyond 10 variables, the most the study below measured, where their d
#' analyses cost more than the two trees and each variable's weight of 1/d
#' leaves little to a difference in one of them. The shift in location runs
#' at any number of variables (one sort of each variable and a sum per
#' permutation), but not on large data, where its scores would be one more
#' copy of the data in memory and the trees see a shift with the evidence
#' of many rows.
#'
#' Why: in a simulation study kept with the sources (`bench/directions.R`,
#' summarised in the README; 1560 data sets, 100 to 500 observations in the
#' smaller sample, 2 to 10 variables, balanced and 1:4 and 1:10 samples),
#' the mean AUC of P(null) (under the tree prior's odds) was, for the
#' variables / the components / each variable alone / all three: 0.59 /
#' 0.89 / 0.57 / 0.83 for a difference across variables correlated 0.9,
#' 0.82 / 0.72 / 0.86 / 0.82 for a change of scale of one variable, 0.83 /
#' 0.77 / 0.79 / 0.80 for a shift of one variable, 0.80 / 0.80 / 0.77 /
#' 0.81 for a shift along the diagonal and 0.94 / 0.89 / 0.92 / 0.93 for a
#' shift of one variable with samples 1:4 (`bench/directions.out`). Each
#' analysis alone fails somewhere; the combination of all three stays
#' within 0.06 of the best one. Of 540 simulated null data sets 8 had
#' P(null) below 0.5 under the tree prior's odds and none below 0.05, and
#' of 120 random halves of real data sets 3 had it below 0.5 and none below
#' 0.05. Shifts remain ranked lower than by the energy test (by up to 0.11
#' in AUC) by the trees alone; the shift in location (next section) closes
#' part of that gap.
#'
#' @section The shift in location:
#' A partition tree weighs a shift of location through the shares of the
#' two samples on either side of its cuts, as a median test does, whose
#' efficiency against the t-test under a normal shift is 2/pi (0.64); a
#' test on the normal scores of the ranks has efficiency 1 there, and at
#' least 1 against the t-test under any shifted distribution (Chernoff and
#' Savage, 1958, Annals of Mathematical Statistics 29, 972-994). So the
#' default adds an analysis
#' with the same null, both samples from one distribution, whose
#' alternative is a shift. Each variable's pooled values are replaced by the
#' van der Waerden scores of their ranks, `qnorm(rank / (n + 1))` (tied
#' values share the mean of the scores of their block of ranks), which do
#' not depend on the labels, on the units or on any increasing transform of
#' a variable. On them:
#' * for each variable, the JZS Bayes factor of a two-sample shift (Rouder,
#'   Speckman, Sun, Morey and Iverson, 2009, "Bayesian t tests for accepting
#'   and rejecting the null hypothesis", Psychonomic Bulletin & Review 16,
#'   225-237, after Jeffreys and Zellner and Siow, 1980): a Cauchy prior of
#'   scale `sqrt(2) / 2` on the standardised shift, Jeffreys' prior on the
#'   mean and the variance, and the one-dimensional integral over the
#'   Cauchy's mixing variance `g`,
#'   `BF = integral (1 + m g)^(-1/2) (1 - s m g / (1 + m g))^(-(n - 1) / 2) p(g) dg`,
#'   where `m = n1 n2 / n`, `s = t^2 / (t^2 + n - 2)` for the pooled
#'   two-sample t statistic, and `p(g)` is the inverse gamma density of
#'   shape 1/2 and scale `1/4`;
#' * for all the variables together, the same with Hotelling's `T^2` in
#'   place of `t^2` and a g-prior on the vector of shifts, normal with the
#'   variables' covariance times `g / d` (Zellner's g-prior with the
#'   Zellner-Siow mixture on g), so that the squared Mahalanobis distance
#'   between the two means has the same prior as the squared standardised
#'   shift of one variable, whatever the number of variables d: `m g`
#'   becomes `m g / d` and the exponent `-1/2` becomes `-d/2`. It is left
#'   out with one variable, with `n - 2` variables or more (the covariance
#'   within the samples is not estimable), or where the scores' covariance
#'   is singular (a variable that is a function of another).
#'
#' The analysis's factor is that of the mixture: half a shift of one
#' variable (each variable 1/d of it, the mean of their factors), half a
#' shift of all of them together, by the same principle as the weights
#' between the kinds of alternative (see the section Directions). The
#' integrals are sums on a grid in `log(g)`, accurate to rounding (checked
#' against [stats::integrate()]); there is no Monte Carlo error. Under a
#' relabelling only each sample's sums of the scores change, so the
#' permutation test reruns it in well under a millisecond
#' (`bench/location.out`), and every relabelling is weighed exactly as the
#' observed labels are, tied values included. It runs wherever
#' `directions = "all"` but on large data.
#'
#' The weights, half the prior probability of a difference on a shift and
#' half on the partitions, are Bayesian model averaging (Hoeting, Madigan,
#' Raftery and Volinsky, 1999, "Bayesian model averaging: a tutorial",
#' Statistical Science 14, 382-417) with prior probabilities spread first
#' over kinds of model and then within each kind, as priors over model
#' sizes are in variable selection (Scott and Berger, 2010, "Bayes and
#' empirical-Bayes multiplicity adjustment in the variable-selection
#' problem", Annals of Statistics 38, 2587-2619): three trees that each
#' state a difference of any form would otherwise hold three quarters of
#' the prior of a difference, and the simplest alternative a quarter. They
#' were fixed by that principle, not by the study below, which shows what
#' other weights would have given.
#'
#' The shift has no tree, so its cells are never reported: the cells are
#' those of a tree, as before. When its weighted factor is at least half of
#' the combined one and the combined factor favours a difference, print
#' and summary read the difference as a shift in data units, for each
#' variable whose own factor favours one (or, when none does and only all
#' of them together do, the first by their factors): which sample lies
#' higher, each sample's median and their difference, and where sample 2's
#' median falls among sample 1 (the share of sample 1 below it), such as
#' "medv: chas = 1 lies higher, median 23.3 for chas = 1 and 20.9 for chas
#' = 0 (+2.4), at chas = 0's 66th percentile". `fit$analyses$location`
#' holds the factor, the joint one (`joint`), every variable's (`each`,
#' with the difference of the samples' mean scores) and that table
#' (`shifts`).
#'
#' In the simulation study of the section Directions (`bench/directions.R`,
#' part `default` run again with the shift, `bench/directions.out`), the
#' mean AUC of P(null) with the shift / without it / of the energy test
#' was 0.837 / 0.800 / 0.864 for a shift of one variable, 0.831 / 0.806 /
#' 0.871 for a shift along the diagonal, 0.961 / 0.933 / 0.953 and 0.978 /
#' 0.961 / 0.982 for a shift of one variable with samples 1:4 and 1:10:
#' closer to the energy test, ahead of it with samples 1:4 only. The shift
#' alone ranks these 0.890, 0.874, 0.970 and 0.983; averaged with the
#' trees, whose factors spread on null data, it loses some of that. A
#' change of scale fell from 0.818 to 0.798 (the energy test 0.678), a
#' difference across correlated variables rose from 0.829 to 0.873
#' (0.666). Of 540 simulated null data sets 3 had P(null) below 0.5 under
#' the tree prior's odds (8 without the shift), none below 0.05, and 49
#' had a factor for a difference (141 without); of 120 random halves of
#' real data sets 2 had P(null) below 0.5 (2 without), none below 0.05.
#' Larger weights on the shift rank shifts higher and changes of scale
#' lower (at 3/4: 0.855 for a shift, 0.845 along the diagonal, 0.772 for a
#' change of scale; at 9/10: 0.872, 0.858 and 0.732): no weight puts both
#' shifts level with the energy test. On real comparisons
#' (`bench/realdata.out`), `MASS::Boston` by `chas` now has a log Bayes
#' factor of 7.6 (0.4 before), the shift carrying 96% of it (`medv` and
#' `dis`), and a permutation p-value of 0.001 with 999 permutations under
#' two seeds (0.074 and 0.064 before; the energy test 0.003);
#' `MASS::birthwt` by `smoke` a log factor of 0.53 (0.81 before: its shift
#' lies in `bwt` alone, a third of half the weight) and p-values of 0.049
#' and 0.050 (0.049 and 0.048 before; the energy test 0.036).
#'
#' @section Pairs, blocks and batches:
#' Lab data often come in strata: the same subjects before and after a
#' treatment, cells from several donors, tubes run in batches that move
#' every measurement. Compared as independent samples, strata read as
#' samples: in four batches 2 SD apart, with sample 1 mostly in the first
#' two and sample 2 in the last two and no difference within any batch, the
#' two-sample call favours a difference in 200 of 200 data sets
#' (`bench/designs.out`). Within strata, only rows of one stratum are
#' compared with each other.
#'
#' Three ways to give the strata:
#' * `strata =`: a vector with one value per row of the pooled data (of `x`
#'   with `group`, of `rbind(x, y)` with two samples); any type, read as
#'   labels;
#' * `paired = TRUE`: `x` and `y` with the same number of rows, row i of
#'   both the same unit, one stratum per pair;
#' * the formula `cbind(a, b) ~ g | block`, where `block` is one variable,
#'   an interaction `animal:dose` or a call such as `interaction(animal,
#'   dose)`: `quorvel(extra ~ group | ID, data = sleep)`.
#'
#' A stratum that holds one sample only carries no information about a
#' difference within strata: its rows are dropped, counted in `dropped`
#' (`one_sample`) and the print says how many. A missing stratum is a
#' missing value (see `na_action`). With a grouping of more than two values
#' each pair of groups is compared within the strata that hold both of them.
#'
#' The design's shape chooses the model.
#'
#' *Pairs*, when every stratum holds one row of each sample (`paired =
#' TRUE`, `sleep` by ID, `MASS::Rabbit` within animal and dose): the
#' within-pair differences `d = y - x` (sample 2 minus sample 1, a vector
#' per pair) are analysed. The null is that d is symmetric about 0: d and
#' -d equally likely. Each difference is oriented by a rule that does not
#' see its sign, `z = s d` with `s` = 1 or -1: in one variable `z = |d|`
#' and `s` is the sign of d; in several, `s` is the sign of d's projection
#' on the first principal direction w of the mirrored set {d, -d} (each
#' variable scaled by its root mean square difference; the next direction
#' where that projection is 0), which is the same whatever the signs. A
#' pair with `d = 0` has no sign and is dropped, as signed-rank tests drop
#' zeros; the print says how many (`dropped`: `no_difference`, two rows
#' each). Under the null the signs are fair coins independent of z, so the
#' likelihood factorises as P(s) P(z | s), and the alternative is the
#' mixture with equal weights of the three ways the null fails: the signs
#' are not fair (a binomial factor, a uniform prior on their probability
#' against 1/2: `BF_signs = 2^n B(k + 1, n - k + 1)` for k of the n pairs
#' with sample 2 higher), z differs between the two signs (the trees'
#' factor `BF_trees` on z, the pairs with sample 2 higher against those
#' with it lower, as for two samples, with the analyses of the section
#' Directions), or both (the product). So `BF = (BF_signs + BF_trees +
#' BF_signs BF_trees) / 3`; the prior probability of the null is likewise
#' the mean of the three parts' (1/2 for the signs, the trees' own, and
#' their product). Neither part double counts: the signs carry only the
#' balance of the two orientations, the trees only how z is spread within
#' each. The cells are the trees' cells on z in data units: in one
#' variable on the size of the difference, `extra <= 1.3` being the pairs
#' with `|2 - 1| <= 1.3`. A cell's probability is that the differences are
#' not symmetric within it (d in the cell against -d in it): unfair signs
#' make every cell so, the trees' difference the cells they put it in. The
#' print gives each probable cell's pairs with sample 2 higher and lower,
#' and its conclusion reads on d: "BPchange of MDL - Control is above 2 in
#' 2 pairs, below -2 in 15". In the fit, `data` holds z, `group` the signs
#' (1 for sample 2 higher), `labels` "pairs with ... lower" and "higher",
#' `n` their numbers, and `design` the pairs' record: `kind` `"pairs"`,
#' `count` (pairs analysed), `samples` (the two samples' labels),
#' `dropped_pairs`, `direction` (w in data units, its largest
#' coefficient 1; `NULL` in one variable), `log_bf_signs` and
#' `log_bf_trees`. The rows of `data` and `group` (pairs, or rows within
#' strata) are in the order of their values, so that the answer does not
#' depend on the order the rows are given in: on positions within strata,
#' sums of equal values (on the components) can differ in their last bit
#' with the order they are added in. [plot()][plot.quorvel] draws the oriented differences, the
#' pairs with sample 2 higher against those with it lower. In several
#' variables the orientation along w puts a shift of the mean in the signs
#' only when w finds it, which it does when the shift outweighs the
#' differences' own spread across directions; elsewhere the trees on z
#' carry it.
#'
#' *Blocks and batches*, strata with several rows of a sample: every
#' variable is mapped to its position within its stratum, `(r - 0.5) / n_s`
#' for the within-stratum rank r of its `n_s` rows, tied values at their
#' mid-rank, so that what moves or stretches a whole stratum vanishes, and
#' the trees search the pooled positions as they search data. The positions
#' do not depend on the labels, so relabellings within strata need no new
#' mapping. The cells are then on the scale of quantiles within strata:
#' `V1 <= 0.3` holds the lowest 30% of each stratum's values of V1, since
#' one data value means different things in different strata; [qv_cells()]
#' keeps its columns, its bounds quantiles within strata, and `data` holds
#' the positions. `design` holds `kind` `"strata"`, `count`, the stratum of
#' each row (`strata`) and each stratum's rows of each sample (`sizes`).
#'
#' The permutation test relabels within strata only: for pairs each sign is
#' drawn as a fair coin (a swap within the pair; the number of pairs with
#' sample 2 higher changes), within strata the labels are permuted within
#' each stratum (each keeps its counts). Where all the relabellings number
#' at most `permutations` (2^n for n pairs; the product of `choose(n_s,
#' n1_s)` over the strata), every one but the observed is analysed and the
#' p-value is exact (`p_value_se` 0; 10 pairs have 1024). The print,
#' summary, [as.htest()], [glance()][tidy.quorvel] (`design`, `strata`)
#' and the plot say "N pairs" or "within N strata".
#'
#' Measured by `bench/designs.R` (`bench/designs.out`): `sleep` paired, a
#' Bayes factor of 34.4 for a difference (log 3.54; 9 of 9 pairs with a
#' difference have drug 2 higher) and the exact p-value 0.0039 over all 512
#' sign flips, 0.02 with the default 99 (paired t-test 0.0028, signed-rank
#' 0.0091, the energy statistic with swaps within pairs 0.003; as two
#' samples, Bayes factor 1.68, p = 0.13). `MASS::Rabbit` by Treatment
#' within animal and dose (28 pairs with a difference): Bayes factor 5.64
#' (log 1.73), p = 0.010 with 999 permutations and 0.0098 with 9999 (paired
#' t 0.00097, signed-rank 0.0074, ANOVA with the blocks 0.00032, energy
#' within strata 0.001): weaker than the tests of a mean difference, since
#' the signs (18 of 28 lower) say little and the trees carry the evidence.
#' The batch design above, 200 rows per sample: the factor favours
#' sameness in 195 of 200 data sets without a difference within batches,
#' and a difference in 197 of 200 with a 0.5 SD shift of one variable
#' within every batch. 20 pairs in 2 variables, both shifted by 0.6 SD of
#' the differences: p <= 0.05 in 84 of 100 data sets (paired t-tests 89,
#' signed-rank tests 82, the energy statistic with swaps 63). The level of
#' the permutation test at 0.05 with B = 19 on null data sets of strongly
#' shifted and scaled strata, the samples unbalanced across them:
#' 480 of 10000 null data sets rejected (0.048, standard error 0.0022),
#' and 176 of another 3000 (0.059); on 1000 null data sets of 12 pairs, 46
#' (0.046).
#'
#' @section Permutation p-value:
#' With `permutations = B > 0` the group labels are permuted `B` times
#' (within strata, only within each stratum: see the section Pairs, blocks
#' and batches) and every analysis is run again on each relabelling (the
#' directions and the normal scores of the shift in location are not
#' computed again, since they do not depend on the labels). The statistic
#' is the
#' posterior probability of the null under the tree prior's own odds
#' (`prob_null_prior_odds`), small values speaking against the null, and
#' the p-value is
#' `(1 + #{permuted statistic <= observed statistic}) / (1 + B)`, with its
#' Monte Carlo standard error `sqrt(p * (1 - p) / B)`: a test whose level
#' holds whatever the prior, since under the null the observed and permuted
#' analyses are exchangeable. The log Bayes factor as statistic had the same
#' power in the study (the two p-values agreed on 78% of the data sets);
#' the posterior probability under the tree prior's odds is kept as the
#' statistic. With `B = 19` the smallest possible p-value is 0.05, `B = 99`
#' gives a resolution of 0.01. Results are reproducible under
#' [set.seed()]: each relabelling is `sample()` of the labels drawn from its
#' own random number stream, whatever the plan.
#'
#' An analysis that sums its trees exactly (see "What is reported") sums
#' every relabelling with the same cells, cuts and prior as the observed
#' labels, since its cuts are moved off tied values: the recursion over the
#' cells runs once, and each relabelling costs its counts and the emissions
#' from them: 99 relabellings cost about as much as five to ten exact sums
#' of the data (`bench/default-permutations.out`), and a default call with
#' them took 1.9 to 3.1 times the call without permutations on five small
#' data sets of R and MASS (`bench/permutation-speed.out`). Each
#' relabelling's log Bayes factor is that of an exact sum of the relabelled
#' data on their own (to 1e-10 relative in the tests), and the observed
#' statistic the p-value compares with is summed by the same routine. On
#' null data of 100 + 100 Poisson(2) counts in 3 variables, `B = 19`
#' rejected at 0.05 in 226 of 4000 data sets (0.057, 1.9 standard errors
#' above 0.05), and on normal data in 82 of 2000 (0.041, 1.8 below), with
#' p-values uniform over 1/20, ..., 1 (chi-square p = 0.78 and 0.36,
#' `bench/level.out`; the version before this one, which cut among ties,
#' rejected 61 of 1000 Poisson data sets and 231 of 3700 over four studies,
#' 3.5 standard errors above). An analysis that searches places the ties of
#' each relabelling again by the mapping's rule (its cuts may fall among
#' them) and searches each relabelling.
#'
#' Where the distinct relabellings number no more than `B`, every one is
#' analysed and the p-value is exact (`p_value_exact`, with a standard error
#' of 0): all `choose(n1 + n2, n1)` of them (`B` is then one fewer, the
#' observed labels being one of them), or, when every analysis sums
#' exactly, each distinct data set once, relabellings that only swap
#' identical rows between the samples giving the same sums; the column
#' `relabellings` of `permuted` then gives how many relabellings each row
#' stands for, and the p-value is their share. Three rows per sample have
#' 20 relabellings; a binary variable of 60 + 40 rows has at most 41
#' distinct data sets.
#'
#' By default (`permutations = NULL`) the number is 99, or with many groups
#' the smallest number that lets one pair's adjusted p-value fall below
#' 0.05 if that is more (`20 * pairs` for Holm's method, whose smallest
#' adjusted p-value is `pairs / (B + 1)`). Where every analysis of every
#' comparison sums exactly (the default analyses up to 1e4 rows and 10
#' variables at the default depth), these are always run. Where some
#' analysis searches, they are run when their predicted time is at most 10
#' seconds, and 0 is used otherwise: the prediction of one permutation is 2
#' milliseconds plus, for each tree in `k` variables on `N` rows (of a
#' comparison), the milliseconds of the searches with `P` particles in all,
#' `1.1 + (P / 100) * (2.6 * k + 1.12 * (N / 1000) * k)`, multiplied by
#' `(max_depth / 3)^1.5` for trees deeper than the default (fitted by
#' `bench/default-permutations.R`, within 0.62 to 1.27 times each measured
#' time), or of an exact sum among many relabellings. With 15 pairs of one
#' variable (chickwts) the 300 permutations per pair that Holm's method
#' needs are summed exactly, so they are run. The rule depends on the
#' data's size and the settings only, never on a clock, so a call gives the
#' same result on every machine. The relabellings run as tasks (see the
#' section Parallel work and progress) of about a second each, so that a
#' long run shows its progress once per task and spreads over the plan's
#' workers; the engine checks for a user interrupt between groups of cells.
#' `print()` says how to get a p-value when none was computed.
#'
#' @param x A numeric matrix or data frame (sample 1, or the pooled data when
#'   `group` is given), or a formula `cbind(a, b) ~ g` / `. ~ g`.
#' @param y A numeric matrix or data frame of sample 2 with the columns of
#'   `x`; columns are matched by name when both have names.
#' @param group With `x` only: a vector with one entry per row of `x` and two
#'   distinct values.
#' @param strata A vector with one value per row of the pooled data (of `x`
#'   with `group`, of `rbind(x, y)` with two samples): the stratum of each
#'   row, within which alone rows are compared. See the section Pairs,
#'   blocks and batches; with a formula, the strata follow `|`.
#' @param paired With `x` and `y`: `TRUE` when row i of both is the same
#'   unit, one stratum per pair (they then need the same number of rows).
#' @param data A data frame holding the variables of the formula.
#' @param prior Prior settings from [qv_prior()] (or a named list of them).
#' @param control Search settings from [qv_control()] (or a named list).
#' @param na_action `"fail"` (the default) stops on rows with `NA`, `NaN` or
#'   infinite values; `"drop"` removes them.
#' @param permutations Number of label permutations for the permutation
#'   p-value; 0 skips it. `NULL` (the default) computes it where it costs
#'   little: 99 permutations (with many groups, enough for an adjusted
#'   p-value below 0.05, see "Permutation p-value") wherever every analysis
#'   sums its trees exactly, elsewhere when they are predicted to take at
#'   most 10 seconds, else 0.
#' @param directions The directions the data are analysed in: `"all"` (the
#'   default) a tree on the variables, a tree on the principal components of
#'   the standardised pooled data, a tree on each variable alone and a shift
#'   in location, combined by the weighted mean of their Bayes factors;
#'   `"both"` the two trees without the variables alone and the shift;
#'   `"axes"` the variables only; `"components"` the principal components
#'   only. See the sections Directions and The shift in location.
#' @param ... Passed from the generic to its methods, and from the formula
#'   method to the default method.
#' @return An object of class `"quorvel"`, a list with
#'   \item{prob_null}{P(same distribution): the posterior probability that
#'     the samples do not differ, at even prior odds, `1 / (1 + exp(log_bf))`;}
#'   \item{prob_null_prior_odds, prior_null}{the posterior probability of the
#'     null under the tree prior's own odds, and that prior probability
#'     (see above);}
#'   \item{log_bf, log_bf_se, exact}{log Bayes factor against the null, its
#'     Monte Carlo standard error (0 for exact sums, `NA` for a single
#'     search), and whether every analysis was summed exactly;}
#'   \item{log_evidence}{the reported analysis's log evidence;}
#'   \item{cells, tree_null, importance}{the node table of the reported tree
#'     in data units, its cells' probabilities averaged over trees (see
#'     above and [qv_cells()]); the posterior probability of the null of that
#'     tree scored alone, a diagnostic; and the importance of each variable
#'     (see [qv_importance()]);}
#'   \item{engine}{the engine's result for the reported analysis on the
#'     mapped data: the exact sum's (see "What is reported"), or the
#'     search's of [qv_search()];}
#'   \item{mapping}{the mapping from [qv_mapping()];}
#'   \item{data, positions, group}{the pooled data (after dropping rows), the same
#'     data on the unit scale as the search saw them, and the sample of each
#'     row, 0 for sample 1 and 1 for sample 2 (within strata, the design's
#'     data: see the section Pairs, blocks and batches);}
#'   \item{labels, n, dropped}{names of the two samples, their sizes, and
#'     the number of rows dropped from sample 1, from sample 2 and for a
#'     missing group, and within strata also those of strata holding one
#'     sample (`one_sample`) and, for pairs, of pairs without a difference
#'     (`no_difference`);}
#'   \item{design}{`NULL` for independent samples; within strata the
#'     design's record (see the section Pairs, blocks and batches);}
#'   \item{p_value, p_value_se, p_value_exact, permutations, permuted}{the
#'     permutation p-value (`NA` without permutations), its Monte Carlo
#'     standard error `sqrt(p * (1 - p) / B)` (0 when exact), whether it is
#'     exact (every relabelling analysed, see "Permutation p-value"), `B`,
#'     and a data frame with the posterior probability of the null under
#'     the tree prior's odds (`prob_null_prior_odds`, the statistic) and the
#'     log Bayes factor (`log_bf`) of each relabelling, with several analyses
#'     the log Bayes factor of each (`log_bf_axes`, ...), for pairs that of
#'     the signs (`log_bf_signs`), and where a row stands for several
#'     relabellings their number (`relabellings`) (`NULL` without
#'     permutations);}
#'   \item{analyses, reported, directions, variables}{with directions: each
#'     analysis (`axes`, `components`, `each_variable`, `location`) with its
#'     own `method`, `prob_null` (under its tree prior's odds), `log_bf`,
#'     `prior_null`, `log_evidence`, `mc_se`, prior `weight`, `cells`,
#'     `tree_null`, `importance` and `engine`, and for the variables alone
#'     the variable whose tree it keeps (`variable`) and a data frame of
#'     every variable's `prob_null`, `log_bf` and `prior_null` (`each`); the
#'     shift in location has no tree (`cells` and `engine` `NULL`, and
#'     `prob_null`, `prior_null`, `log_evidence` and `tree_null` `NA`) and
#'     keeps its joint factor (`joint`), every variable's factor (`each`)
#'     and the shift in data units (`shifts`, see the section The shift in
#'     location); the name of the one
#'     whose tree is reported (`cells`, `importance`, `engine`, `mapping`,
#'     `data` and `positions` above are its, so `data` holds the component scores
#'     when it is `"components"`; the mapping and the mapped data of the
#'     other analyses are not kept, which on large data would double the
#'     memory the fit holds); the principal components (see
#'     [qv_directions()]); and the names of the variables;}
#'   \item{variables_table}{each variable's own evidence: the log Bayes factor
#'     of that variable alone (a tree on it and a shift of it, half each)
#'     and the interval where the samples
#'     differ most, for every fit, on large data from a sample of the rows
#'     (see [qv_variables()]);}
#'   \item{prior, control, na_action, call}{the settings used.}
#' @seealso [summary.quorvel()], [plot.quorvel()], [qv_regions()], [qv_variables()],
#'   [qv_rescore()], [as.htest()], [tidy.quorvel()].
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(400), ncol = 2)
#' y <- matrix(rnorm(400), ncol = 2)
#' y[, 1] <- y[, 1] + 0.8
#' fit <- quorvel(x, y, control = qv_control(particles = 20))
#' fit
#'
#' # Pairs and strata
#' quorvel(extra ~ group | ID, data = sleep, permutations = 0)
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   quorvel(BPchange ~ Treatment | Animal:Dose, data = MASS::Rabbit, permutations = 0)
#' }
#'
#' # Grouped and formula forms
#' d <- data.frame(a = c(x[, 1], y[, 1]), b = c(x[, 2], y[, 2]),
#'                 g = rep(c("x", "y"), each = 200))
#' fit2 <- quorvel(cbind(a, b) ~ g, data = d, control = qv_control(particles = 20))
#' @md
#' @export
quorvel <- function(x, ...) UseMethod("quorvel")

#' @rdname quorvel
#' @section Parallel work and progress:
#' The permutations, in batches of relabellings, and the pairs of a
#' comparison of many groups, are run through [future.apply::future_lapply()], so the caller's
#' [future::plan()] decides where they run: one after the other by default
#' (`plan(sequential)`), on the cores of this machine with
#' `future::plan(future::multisession, workers = 2)`, on other machines with
#' `plan(cluster, workers = c("host1", "host2"))`, or as jobs of a batch
#' scheduler with the `future.batchtools` package. Every worker needs
#' quorvel installed. Each relabelling and each pair draws from its own
#' random number stream (L'Ecuyer-CMRG), made from R's generator in the
#' calling session, so under one [set.seed()] the results, and the state of
#' the generator afterwards, are the same whatever the plan and the number
#' of workers. The main search of a two-group analysis draws from the
#' caller's generator as before. Pairs run in parallel and the permutations
#' inside a pair then run one after another on that pair's worker (future's
#' default for nested tasks).
#'
#' Progress along the permutations (once per batch, by its relabellings)
#' and along the pairs is reported through
#' the `progressr` package and is silent unless asked for: wrap the call in
#' `progressr::with_progress()`, or turn progress on for every call of the
#' session with `progressr::handlers(global = TRUE)` and off again with
#' `progressr::handlers(global = FALSE)`; `progressr::handlers()` chooses
#' how it is shown (a text bar by default). It reaches the session from any
#' plan. Outside an interactive session (under `Rscript`, say) progress is
#' shown only after `options(progressr.enable = TRUE)`.
#' @md
#' @name quorvel
NULL

#' @rdname quorvel
#' @section Many groups:
#' A `group` with more than two distinct values (in the grouped and the
#' formula forms) compares every pair of groups, or, when `reference` names
#' one of them, every other group with that one (the reference is then
#' sample 1 of each pair). Each pair is an ordinary two-sample analysis of
#' the rows of its two groups, mapped on its own, with its permutation
#' p-value when `permutations > 0`; the p-values are adjusted for the number
#' of pairs by [stats::p.adjust()] with the method `p_adjust`. The result is
#' an object of class `"quorvel_groups"`, a list with `table` (one row per
#' pair: `group1`, `group2`, their sizes `n1`, `n2`, `prob_null` (P(same
#' distribution) at even prior odds, as for two samples), `log_bf`,
#' `p_value`, `NA` without permutations, and `p_adjusted`), `fits` (the
#' `"quorvel"` fit of each pair, named `"a vs b"`), `labels`, `n` and
#' `dropped` per group, `reference`, `p_adjust`, `permutations`, `prior`,
#' `control` and `call`; see [print.quorvel_groups()] for its methods. The
#' pairs run as parallel tasks like the permutations (see the next section),
#' each from its own random number stream; a pair's result therefore differs
#' from a two-group call on the same rows under the same seed, while the
#' whole comparison is reproducible under [set.seed()] whatever the plan.
#' Rows with missing values are refused or dropped over the whole data set
#' before the pairs are formed; every group needs at least two rows.
#' @param reference With a grouping of more than two values: `NULL` (the
#'   default) compares every pair of groups; one of the values of `group`
#'   compares every other group with it. With two groups it is only checked.
#' @param p_adjust Method of [stats::p.adjust()] for the permutation
#'   p-values of many pairs (one of `stats::p.adjust.methods`, default
#'   `"holm"`). With two groups it is only checked.
#' @md
#' @name quorvel
NULL

#' @rdname quorvel
#' @md
#' @export
quorvel.default <- function(x, y = NULL, group = NULL, strata = NULL, paired = FALSE,
                            prior = qv_prior(),
                            control = qv_control(),
                            na_action = c("fail", "drop"),
                            permutations = NULL,
                            directions = c("all", "both", "axes", "components"),
                            reference = NULL, p_adjust = "holm", ...) {
  call <- match.call()
  call[[1L]] <- as.name("quorvel")
  check_no_dots(...)
  paired <- check_flag(paired, "paired")
  samples <- if (inherits(x, "qv_samples")) {
    # From the formula method, which takes neither `y` nor `group`, and
    # reads the strata after `|`.
    if (!is.null(strata) || paired) {
      stop(sprintf("with a formula, give the strata after `|`, as in `cbind(a, b) ~ g | block`, not as `%s`",
                   if (paired) "paired" else "strata"), call. = FALSE)
    }
    given <- list(y = y, group = group)
    do.call(check_no_dots, given[!vapply(given, is.null, logical(1))])
    x
  } else if (is.null(y) == is.null(group)) {
    stop("give either `y` (a second sample) or `group` (the sample of each row of `x`)",
         call. = FALSE)
  } else if (!is.null(y)) {
    two_samples(x, y, sample_names(substitute(x), substitute(y)))
  } else {
    grouped_sample(x, group, deparse_arg(substitute(group), "group"))
  }
  if (paired && !is.null(strata)) {
    stop("give either `paired = TRUE` or `strata`, not both: pairs are strata of one row of each sample",
         call. = FALSE)
  }
  if (paired && is.null(y)) {
    stop("`paired = TRUE` needs two samples `x` and `y` whose row i are the same unit; with `group`, give the pairs as `strata`",
         call. = FALSE)
  }
  if (paired) samples <- paired_samples(samples)
  samples <- with_strata(samples, strata, "`strata`",
                         if (is.null(y)) "`x`" else "`rbind(x, y)`")
  na_action <- check_choice(na_action, c("fail", "drop"), "na_action")
  prior <- as_settings(prior, "prior", qv_prior)
  control <- as_settings(control, "control", qv_control)
  if (!is.null(permutations)) {
    permutations <- check_count(permutations, "permutations", upper = max_permutations)
  }
  directions <- check_choice(directions, direction_choices(), "directions")
  p_adjust <- check_choice(p_adjust, stats::p.adjust.methods, "p_adjust")
  reference <- check_reference(reference, samples$levels, samples$labels)
  samples <- usable_rows(samples, na_action)
  d <- ncol(samples$data)
  analyses <- chosen_analyses(directions, d, is_large(samples$data))
  if (is.null(permutations)) {
    permutations <- default_permutations(comparison_rows(samples, reference), d, analyses,
                                         p_adjust, prior, control)
  }
  if (length(samples$labels) > 2L) {
    return(compare_groups(samples, reference, p_adjust, prior, control, na_action,
                          permutations, call, analyses))
  }
  if (!is.null(samples$strata)) samples <- drop_unshared_strata(samples)
  check_not_constant(samples$data, samples$args[1L])
  fit_quorvel(samples$data, samples$codes, samples$labels, samples$dropped, prior, control,
              na_action, permutations, call, progress = NULL, analyses = analyses,
              strata = samples$strata)
}

# The values `directions` takes, the first the default: those of the
# signature above.
direction_choices <- function() eval(formals(quorvel.default)$directions)

#' @rdname quorvel
#' @param subset An optional vector selecting the rows of `data` to use, as in
#'   [stats::model.frame()].
#' @param na.action With the formula: a function such as [stats::na.omit()]
#'   applied to the model frame; the rows it removes are counted in the
#'   result's `dropped` as those of `na_action = "drop"` are. When it is not
#'   given, rows with missing values are handled by `na_action`.
#' @md
#' @export
quorvel.formula <- function(x, data = NULL, subset, na.action, ...) {
  if (length(x) != 3L) {
    stop("the formula must have two sides, such as `cbind(a, b) ~ g` or `. ~ g`",
         call. = FALSE)
  }
  if (!is.null(data) && !is.data.frame(data)) stop_arg("data", "a data frame")
  group_term <- formula_group(x)
  strata <- formula_strata(x)
  variables <- formula_variables(x[[2L]], data, x[[3L]])
  frame_call <- match.call(expand.dots = FALSE)
  frame_call <- frame_call[c(1L, match(c("x", "data", "subset", "na.action"),
                                       names(frame_call), 0L))]
  names(frame_call)[names(frame_call) == "x"] <- "formula"
  frame_call$formula <- frame_formula(variables, group_term, environment(x), strata$term)
  if (is.null(frame_call$na.action)) frame_call$na.action <- quote(stats::na.pass)
  frame_call$drop.unused.levels <- TRUE
  frame_call[[1L]] <- quote(stats::model.frame)
  frame <- eval(frame_call, parent.frame())
  samples <- formula_samples(frame, variables, group_term, identical(x[[2L]], quote(.)),
                             strata$term, strata$arg)
  omitted <- attr(frame, "na.action")
  if (length(omitted) > 0L) {
    # The groups of the removed rows, to report them as na_action = "drop" does.
    frame_call$na.action <- quote(stats::na.pass)
    whole <- eval(frame_call, parent.frame())
    group <- whole[[frame_columns(variables, group_term)$group]]
    samples <- count_omitted(samples, group, as.integer(omitted))
  }
  call <- match.call()
  call[[1L]] <- as.name("quorvel")
  set_call(quorvel.default(samples, ...), call)
}
