# Set-up, build, tests and checks of the quorvel package.
# `make demo` and `make test` install whatever a fresh machine lacks first.

R ?= R
RSCRIPT ?= Rscript
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := quorvel_$(VERSION).tar.gz

.PHONY: deps install demo test check sanitize valgrind bench clean

deps:
	sh tools/install-deps.sh

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

check: deps
	rm -rf quorvel.Rcheck $(TARBALL)
	$(R) CMD build .
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)

clean:
	rm -rf quorvel.Rcheck $(TARBALL) src/*.o src/*.so src/Makevars
