# Speed and memory of the tree search.
#
#   Rscript bench/search.R [quick|full]
#
# Every case runs in a fresh Rscript child, so that its peak resident memory
# (VmHWM) is its own. The installed quorvel is used (set R_LIBS to pick
# another library). Timings on a shared machine are noisy: read differences
# below ~20% with care.

grid_size <- 15L
depth_limit <- 10L
node_floor <- 10L

search_prior <- function(split_grid = grid_size, max_depth = depth_limit) {
  quorvel::qv_prior(split_grid = split_grid, max_depth = max_depth, min_node = node_floor)
}

# Two samples on the unit cube; sample 2 leans right on the first variable.
make_data <- function(rows, d, seed = 1L) {
  set.seed(seed)
  x <- matrix(runif(rows * d), ncol = d)
  group <- rep(0:1, each = rows %/% 2L, length.out = rows)
  two <- group == 1L
  x[two, 1] <- x[two, 1]^0.8
  list(x = x, group = group)
}

peak_rss_mb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

# Child: one search, printed as a single "key=value" line.
run_case <- function(rows, d, particles, with_lbeta = FALSE) {
  suppressPackageStartupMessages(library(quorvel))
  data <- make_data(rows, d)
  control <- qv_control(particles = particles, ess_threshold = 0.5, resample_power = 1)
  gc()
  timing <- system.time(fit <- qv_search(data$x, data$group, search_prior(), control))
  rss <- peak_rss_mb()
  split_rows <- fit$tree$left > 0
  out <- list(rows = rows, d = d, particles = particles,
              seconds = timing[["elapsed"]],
              cpu = timing[["user.self"]] + timing[["sys.self"]],
              proposals = fit$proposals, steps = nrow(fit$trace),
              resamples = fit$resamples,
              payload_mb = fit$peak_particle_payload_bytes / 2^20,
              payload_bytes = fit$peak_particle_payload_bytes,
              rss_mb = rss,
              # mean cell size of a cut in the best tree, a stand-in for
              # the mean node size over all proposals
              n_node = mean(fit$tree$n1[split_rows] + fit$tree$n2[split_rows]))
  if (with_lbeta) {
    # A second search in the same process finds the heap already grown: the
    # gap to the first shows what first-touch memory costs.
    again <- system.time(qv_search(data$x, data$group, search_prior(), control))
    out <- c(out, list(seconds_again = again[["elapsed"]],
                       cpu_again = again[["user.self"]] + again[["sys.self"]]),
             lbeta_cost(fit$tree))
  }
  cat("RESULT", paste0(names(out), "=", unlist(out)), "\n")
}

# lbeta arguments as emission() forms them for every grid position of the
# best tree's cuts, with left counts in proportion to the position.
lbeta_cost <- function(tree) {
  cpp <- file.path(dirname(script_path()), "lbeta.cpp")
  suppressMessages(Rcpp::sourceCpp(cpp, env = environment()))
  kappa <- quorvel::qv_prior()$precision
  cut <- tree[tree$left > 0, ]
  f <- seq_len(grid_size) / (grid_size + 1)
  c1 <- rep(cut$n1, each = grid_size); c2 <- rep(cut$n2, each = grid_size)
  ff <- rep(f, times = nrow(cut))
  a <- floor(c1 * ff); b <- floor(c2 * ff)
  A <- kappa * ff; B <- (1 - ff) * kappa
  p <- c(a + A, A + b, (a + A) + b)
  q <- c((c1 + B) - a, (B + c2) - b, (((c1 + B) + c2) - a) - b)
  passes <- max(1L, as.integer(2e6 / length(p)))
  times <- lbeta_ns(p, q, passes, 7L)
  list(lbeta_ns = median(times[, 1]), lbeta_cpu_ns = median(times[, 2]),
       lbeta_ns_min = min(times[, 1]), lbeta_calls = length(p),
       lbeta_p_range = sprintf("%.3g..%.3g", min(p), max(p)))
}

# Child: cost of one proposal at the root (max_depth 1, one particle) against
# the same call without a proposal (max_depth 0), for several n, d and G.
run_root_costs <- function(sizes) {
  suppressPackageStartupMessages(library(quorvel))
  control <- qv_control(particles = 1)
  for (i in seq_len(nrow(sizes))) {
    s <- sizes[i, ]
    data <- make_data(s$rows, s$d)
    # Calls carry ~1 ms of fixed overhead (the same with and without a cut,
    # so the difference drops it), so blocks of calls are timed, by CPU time,
    # which other jobs on the machine disturb less than wall time.
    reps <- max(5L, as.integer(5e6 / (s$rows * s$d + 1e4)))
    cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
    block <- function(prior) {
      t0 <- cpu()
      for (r in seq_len(reps)) qv_search(data$x, data$group, prior, control)
      (cpu() - t0) / reps
    }
    cut_prior <- search_prior(split_grid = s$grid, max_depth = 1L)
    leaf_prior <- search_prior(split_grid = s$grid, max_depth = 0L)
    t <- replicate(3, c(block(cut_prior), block(leaf_prior)))
    one <- function(depth) median(t[2L - depth, ])
    with_cut <- one(1L)
    without <- one(0L)
    cat("ROOT", paste0(c("rows", "d", "grid", "seconds"), "=",
                       c(s$rows, s$d, s$grid, with_cut - without)), "\n")
  }
}

parse_lines <- function(lines, tag) {
  lines <- grep(paste0("^", tag, " "), lines, value = TRUE)
  rows <- lapply(strsplit(sub(paste0("^", tag, " "), "", trimws(lines)), " "), function(kv) {
    v <- sub("^[^=]*=", "", kv)
    names(v) <- sub("=.*$", "", kv)
    as.list(v)
  })
  if (length(rows) == 0) return(NULL)
  out <- do.call(rbind.data.frame, c(rows, stringsAsFactors = FALSE))
  num <- vapply(out, function(col) !anyNA(suppressWarnings(as.numeric(col))), logical(1))
  out[num] <- lapply(out[num], as.numeric)
  out
}

child <- function(args) {
  rscript <- file.path(R.home("bin"), "Rscript")
  lines <- suppressWarnings(system2(rscript, c(shQuote(script_path()), args),
                                    stdout = TRUE, stderr = TRUE))
  status <- attr(lines, "status")
  if (!is.null(status) && status != 0) {
    cat("child failed:", args, "\n", tail(lines, 5), sep = "\n")
  }
  lines
}

main <- function(mode) {
  if (mode == "quick") {
    cases <- data.frame(rows = c(1e3, 1e4, 1e4, 1e5),
                        d = c(2, 5, 2, 5),
                        particles = c(50, 100, 200, 100))
    root_sizes <- expand.grid(rows = c(1e4, 1e5), d = c(2, 10), grid = grid_size)
  } else {
    cases <- data.frame(
      rows = c(1e3, 1e3, 1e4, 1e4, 1e4, 1e4, 1e5, 1e5, 1e5, 1e5, 1e5, 1e6, 1e6, 1e6),
      d = c(2, 20, 5, 5, 5, 5, 2, 5, 10, 20, 2, 2, 5, 10),
      particles = c(50, 1000, 50, 200, 1000, 100, 100, 100, 100, 100, 1000, 50, 100, 200))
    root_sizes <- rbind(expand.grid(rows = c(1e3, 1e4, 1e5, 1e6), d = c(2, 5, 10, 20),
                                    grid = grid_size),
                        data.frame(rows = 1e3, d = c(2, 20), grid = c(255, 255)))
  }
  w1 <- cases$rows == 1e5 & cases$d == 5 & cases$particles == 100
  cat(sprintf("quorvel %s, %s mode, %s; split_grid %d, max_depth %d, min_node %d\n",
              utils::packageVersion("quorvel"), mode, format(Sys.time(), tz = "UTC", usetz = TRUE),
              grid_size, depth_limit, node_floor))
  cat("Machine shared with other jobs: timings are noisy.\n\n")

  results <- list()
  for (i in seq_len(nrow(cases))) {
    c <- cases[i, ]
    args <- c("case", c$rows, c$d, c$particles, if (w1[i]) "lbeta")
    t0 <- proc.time()[["elapsed"]]
    lines <- child(args)
    r <- parse_lines(lines, "RESULT")
    if (!is.null(r)) results[[length(results) + 1]] <- r
    cat(sprintf("  done %g rows, d %d, %d particles: search %.1f s, child %.1f s\n",
                c$rows, c$d, c$particles, if (is.null(r)) NA else r$seconds,
                proc.time()[["elapsed"]] - t0))
  }
  keep <- c("rows", "d", "particles", "seconds", "cpu", "proposals", "steps", "resamples",
            "payload_bytes", "rss_mb", "n_node")
  tab <- do.call(rbind, lapply(results, function(r) r[keep]))
  tab$prop_per_s <- tab$proposals / tab$seconds
  # Per-proposal figures from CPU time, less disturbed by other jobs.
  tab$us_per_prop <- 1e6 * tab$cpu / tab$proposals
  tab$ns_per_unit <- 1e9 * tab$cpu / (tab$proposals * tab$d * (tab$n_node + grid_size))

  cat("\nPer case (seconds = elapsed, cpu = user + system; rss = peak resident MB of the child;\n")
  cat("payload = peak_particle_payload_bytes; n_node = mean size of a cut cell in the best tree;\n")
  cat("prop_per_s from elapsed time; us_per_prop = cpu / proposals;\n")
  cat("ns_per_unit = cpu / (proposals * d * (n_node + G)))\n")
  show <- tab
  show$seconds <- round(show$seconds, 2); show$cpu <- round(show$cpu, 2)
  show$prop_per_s <- round(show$prop_per_s); show$us_per_prop <- round(show$us_per_prop, 1)
  show$ns_per_unit <- round(show$ns_per_unit, 2); show$n_node <- round(show$n_node)
  show$rss_mb <- round(show$rss_mb)
  show$payload_bytes <- format(show$payload_bytes, big.mark = ",", scientific = FALSE)
  print(show, row.names = FALSE)

  # With the cut cache, proposals on a row list already seen in the search
  # skip the counting pass, so these are averages over hits and misses.
  cat("\nCPU cost per proposal from the table (us): against d at 1e5 rows and 100 particles,\n")
  cat("and against n_node at d 5 and 100 particles\n")
  slice <- function(sel, along) {
    s <- tab[sel, ]
    s <- s[order(s[[along]]), ]
    if (nrow(s) < 2) return(invisible())
    f <- lm(us_per_prop ~ s[[along]], data = s)
    cat(sprintf("  %s: %s -> us/proposal %s; slope %.3g us per unit, intercept %.1f us\n",
                along, paste(round(s[[along]]), collapse = " "),
                paste(round(s$us_per_prop, 1), collapse = " "), coef(f)[2], coef(f)[1]))
  }
  slice(tab$rows == 1e5 & tab$particles == 100, "d")
  slice(tab$d == 5 & tab$particles == 100, "n_node")
  fit <- lm(I(cpu / proposals) ~ I(d * n_node) + I(d * grid_size), data = tab)
  co <- 1e9 * coef(fit)
  cat(sprintf("  all cases: cpu seconds/proposal ~ %.0f ns + %.2f ns * d * n_node + %.1f ns * d * G, R^2 = %.3f\n",
              co[1], co[2], co[3], summary(fit)$r.squared))
  cat(sprintf("  measured / fitted per case: %s\n",
              paste(sprintf("%.2f", (tab$cpu / tab$proposals) / fitted(fit)), collapse = " ")))

  root <- parse_lines(child(c("root", apply(root_sizes, 1, paste, collapse = ":"))), "ROOT")
  if (!is.null(root)) {
    cat("\nOne proposal at the root, CPU time (max_depth 1 minus max_depth 0, one particle; includes one split):\n")
    root$us <- 1e6 * root$seconds
    root$ns_per_unit <- 1e9 * root$seconds / (root$d * (root$rows + root$grid))
    rfit <- lm(seconds ~ 0 + I(d * rows) + rows + I(d * grid), data = root)
    rc <- 1e9 * coef(rfit)
    cat(sprintf("  fit: %.2f ns per row and variable (counting), %.2f ns per row (split),\n", rc[1], rc[2]))
    cat(sprintf("       %.1f ns per candidate; R^2 = %.4f\n", rc[3], summary(rfit)$r.squared))
    show <- root[c("rows", "d", "grid", "us", "ns_per_unit")]
    show$us <- round(show$us, 1); show$ns_per_unit <- round(show$ns_per_unit, 2)
    print(show, row.names = FALSE)
  }

  if (any(w1)) {
    r <- results[[which(w1)]]
    candidate_ns <- 1e9 * r$seconds / (r$proposals * r$d * grid_size)
    candidate_cpu_ns <- 1e9 * r$cpu / (r$proposals * r$d * grid_size)
    four <- 4 * r$lbeta_ns
    four_cpu <- 4 * r$lbeta_cpu_ns
    cat("\nW1: 1e5 rows, d 5, split_grid 15, max_depth 10, min_node 10, 100 particles,\n")
    cat("    ess_threshold 0.5, resample_power 1\n")
    cat(sprintf("  %.2f s elapsed (%.2f s cpu), %d proposals\n", r$seconds, r$cpu, r$proposals))
    cat(sprintf("  one candidate cut: %.0f ns elapsed, %.0f ns cpu\n", candidate_ns, candidate_cpu_ns))
    cat(sprintf("  one lbeta (median of 7): %.1f ns elapsed, %.1f ns cpu (fastest %.1f); %d argument pairs, p in %s\n",
                r$lbeta_ns, r$lbeta_cpu_ns, r$lbeta_ns_min, r$lbeta_calls, r$lbeta_p_range))
    cat(sprintf("  four lbeta: %.0f ns elapsed, %.0f ns cpu\n", four, four_cpu))
    again_ns <- 1e9 * r$seconds_again / (r$proposals * r$d * grid_size)
    again_cpu_ns <- 1e9 * r$cpu_again / (r$proposals * r$d * grid_size)
    cat(sprintf("  the same search again in the same process: %.2f s elapsed (%.2f s cpu), %.0f ns (%.0f ns cpu) per candidate, ratio %.2f (%.2f cpu)\n",
                r$seconds_again, r$cpu_again, again_ns, again_cpu_ns, again_ns / four,
                again_cpu_ns / four_cpu))
    cat(sprintf("  ratio candidate / four lbeta (first search): %.2f elapsed, %.2f cpu; target <= 1.5: %s\n",
                candidate_ns / four, candidate_cpu_ns / four_cpu,
                if (max(candidate_ns / four, candidate_cpu_ns / four_cpu) <= 1.5) "met"
                else if (min(candidate_ns / four, candidate_cpu_ns / four_cpu) <= 1.5) "met by one clock only"
                else "MISSED"))
  }

  big <- tab$rows == 1e6 & tab$d == 10 & tab$particles == 200
  if (any(big)) {
    b <- tab[big, ]
    cat(sprintf("\n1e6 rows, d 10, 200 particles: %.1f s, peak RSS %.0f MB (target < 1536 MB: %s),\n",
                b$seconds, b$rss_mb, if (b$rss_mb < 1536) "met" else "MISSED"))
    cat(sprintf("  peak_particle_payload_bytes %s (%.1f MB)\n",
                format(b$payload_bytes, big.mark = ",", scientific = FALSE), b$payload_bytes / 2^20))
  }
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 0) args <- "quick"
if (args[1] == "case") {
  run_case(as.numeric(args[2]), as.integer(args[3]), as.integer(args[4]),
           with_lbeta = length(args) > 4 && args[5] == "lbeta")
} else if (args[1] == "root") {
  parts <- do.call(rbind, lapply(strsplit(args[-1], ":"), as.numeric))
  run_root_costs(data.frame(rows = parts[, 1], d = parts[, 2], grid = parts[, 3]))
} else if (args[1] %in% c("quick", "full")) {
  main(args[1])
} else {
  stop("usage: Rscript bench/search.R [quick|full]")
}
