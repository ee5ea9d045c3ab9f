# Set-up, build, tests and checks of the quorvel package.
# `make demo` and `make test` install whatever a fresh machine lacks first.

R ?= R
RSCRIPT ?= Rscript
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := quorvel_$(VERSION).tar.gz

.PHONY: deps install demo test check sanitize valgrind docs clean

deps:
	sh tools/install-deps.sh

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

# Without network checks: no CRAN incoming queries, no time server. The
# check's installation strips the debug symbols from the shared library
# (_R_SHLIB_STRIP_, as `R CMD INSTALL --strip`): R's default flags carry -g,
# whose symbols would make up 5 of the installed package's 6 MB. Only the
# debug symbols: R's own `strip --strip-unneeded` leaves the check of
# compiled code no symbols in which to find the routines' registration.
check:
	sh tools/install-deps.sh check
	rm -rf quorvel.Rcheck $(TARBALL)
	$(R) CMD build .
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
	  _R_CHECK_FORCE_SUGGESTS_=false _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)

# The whole test suite, fuzz test included, on a build with AddressSanitizer
# and UndefinedBehaviorSanitizer (FUZZ_ROUNDS=n runs a longer fuzz).
sanitize: deps
	sh tools/sanitize.sh

# A search and a fixed-tree call under valgrind's memcheck. Fails on any
# invalid read, write or free, and on a definitely lost block that quorvel
# allocated; R's own findings are printed but do not fail the target.
valgrind: install
	@command -v valgrind >/dev/null 2>&1 || { \
	  SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO="sudo"; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends valgrind; }
	@log=$$(mktemp); \
	$(R) -d "valgrind --leak-check=full --error-exitcode=1 --num-callers=30 --log-file=$$log" \
	  --vanilla --no-echo -f tools/valgrind.R; status=$$?; \
	cat "$$log"; \
	bad=$$(grep -c -E "Invalid (read|write|free)|Mismatched free|Source and destination overlap" "$$log"); \
	lost=$$(awk '/definitely lost in/ {block = 1} block && /quorvel\.so|qv::|_quorvel_|qv_(fixed|smc)_cpp|(binding|convert|data|fixed|model|proposal|smc)\.cpp:/ {n++; block = 0} /^==[0-9]+== $$/ {block = 0} END {print n + 0}' "$$log"); \
	rm -f "$$log"; \
	echo "valgrind: R exited with $$status; $$bad invalid accesses; $$lost definitely lost blocks from quorvel"; \
	[ "$$bad" -eq 0 ] && [ "$$lost" -eq 0 ]

clean:
	rm -rf quorvel.Rcheck $(TARBALL) src/*.o src/*.so src/Makevars

# man/ and NAMESPACE from the roxygen comments, without compiling the package.
docs:
	command -v Rscript >/dev/null && Rscript -e 'quit(status = !requireNamespace("roxygen2", quietly = TRUE))' || \
	  { SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO="sudo"; $$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq && \
	    DEBIAN_FRONTEND=noninteractive $$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends r-cran-roxygen2; }
	Rscript -e 'roxygen2::roxygenise(roclets = c("rd", "namespace"), load_code = roxygen2::load_source)'
