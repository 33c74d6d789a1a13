# Top-level build. CMake builds the native launcher; the packer appends the
# application to a copy of it. build/launcher, the unit tests and the test
# suites' own packages use this machine's compiler and Debian's interpreter;
# dist/configserver is built on Debian 11 (tools/buildenv.py) so that it runs
# with glibc 2.31 and newer.
PYTHON  ?= /usr/bin/python3
BUILD   ?= build
JOBS    ?= $(shell nproc)
# The launcher built on Debian 11, inside the tree (it is mounted there).
PORTABLE ?= $(BUILD)/portable
GLIBC_FLOOR ?= 2.31

.PHONY: all launcher test check run clean FORCE san-test fuzz fuzz-build fuzz-long fuzz-run deb

all: launcher dist/configserver

launcher: $(BUILD)/launcher

$(BUILD)/launcher: FORCE
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYTHON=$(PYTHON) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# What the package is made from: the packer and what it packs (tests and test
# helpers are neither).
PACKED_SOURCES = tools/pack.py tools/collect.py tools/pysource.py tools/hooks/rules.toml \
                 tools/pkgwriter.py tools/pkgformat.py tools/archivewriter.py tools/sharedlibs.py \
                 tools/elf.py tools/audit.py tools/glibcfloor.py tools/portable.py tools/rebuild.py \
                 tools/buildenv.py tools/zstdcodec.py \
                 $(filter-out %_test.py %/conftest.py %kit.py app/wirefuzz.py,$(wildcard runtime/*.py app/*.py))

# The first run makes the Debian 11 build system and the interpreter (see
# README for how long); later runs only rebuild the launcher and pack.
# The server decodes requested names as UTF-8 and never asks for the CJK
# codecs that every packed program carries by default: 0.4 MB of C modules.
SERVER_EXCLUDES = _multibytecodec _codecs_cn _codecs_hk _codecs_iso2022 _codecs_jp \
                  _codecs_kr _codecs_tw

dist/configserver: $(PACKED_SOURCES) FORCE
	@mkdir -p dist
	JOBS=$(JOBS) $(PYTHON) tools/buildenv.py pack --launcher-dir $(PORTABLE) -- \
	  app/configserver.py --launcher $(PORTABLE)/launcher --glibc-floor $(GLIBC_FLOOR) \
	  $(SERVER_EXCLUDES:%=--exclude %) --output $@

test: check
	@$(MAKE) --no-print-directory fuzz

# What a developer runs before a commit: everything of `test` but the
# fixed-length fuzz run, which CI keeps.
check: all
	cd $(BUILD) && ctest --output-on-failure -j 2
	@$(MAKE) --no-print-directory san-test

# The unit tests again, under AddressSanitizer and UBSan.
SAN_BUILD ?= $(BUILD)/san
san-test:
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZOK_SANITIZE=ON -DPYTHON=$(PYTHON) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target unit_tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(SAN_BUILD)/unit_tests --gtest_brief=1

# libFuzzer over the package reader, the TOC walk and the run-time options.
# `fuzz` (part of `test`) gives each target FUZZ_BRIEF seconds; `fuzz-long`
# gives each FUZZ_SECONDS. Seeds are kept in launcher/seeds/TARGET; the corpus
# each target grows is kept in the fuzz build directory between runs.
FUZZ_BUILD   ?= $(BUILD)/fuzz
FUZZ_TARGETS  = package toc options
FUZZ_BRIEF   ?= 20
FUZZ_SECONDS ?= 600
fuzz-build:
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZOK_FUZZ=ON -DPYTHON=$(PYTHON) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)

fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run FUZZ_TIME=$(FUZZ_BRIEF)

# `fuzz-long` also runs the wire fuzzer against dist/configserver for
# FUZZ_SECONDS, and the TFTP property tests with about as many examples as
# take that long (`make test` runs both briefly, with the app's tests).
fuzz-long: fuzz-build all
	@$(MAKE) --no-print-directory fuzz-run FUZZ_TIME=$(FUZZ_SECONDS)
	$(PYTHON) app/wirefuzz.py --server dist/configserver --seconds $(FUZZ_SECONDS) \
	  --findings $(FUZZ_BUILD)/wirefuzz-findings
	TFTP_PROPS_EXAMPLES=$$(( $(FUZZ_SECONDS) * 6 )) $(PYTHON) -m pytest -q -p no:cacheprovider \
	  --hypothesis-show-statistics app/tftp_props_test.py

fuzz-run:
	@for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$target || exit 1; \
	  echo "fuzz: $$target for $(FUZZ_TIME) s"; \
	  ASAN_OPTIONS=allocator_may_return_null=1 $(FUZZ_BUILD)/$${target}_fuzz \
	    -max_total_time=$(FUZZ_TIME) -max_len=4096 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$target- \
	    $(FUZZ_BUILD)/corpus/$$target launcher/seeds/$$target || exit 1; \
	done

# The Debian package, dist/configserver_VERSION_amd64.deb (the version is
# app/version.py's).
deb: dist/configserver
	$(PYTHON) packaging/mkdeb.py --exe dist/configserver --output-dir dist

# Serve a small demo root on an unprivileged port (69 needs root).
DEMO_ROOT ?= demo-root
DEMO_PORT ?= 6969
run: all
	@mkdir -p $(DEMO_ROOT)/configs
	@test -e $(DEMO_ROOT)/firmware.bin || head -c 100000 /dev/urandom > $(DEMO_ROOT)/firmware.bin
	@test -e $(DEMO_ROOT)/configs/device.cfg || printf 'hostname=device1\nntp=pool.ntp.org\n' > $(DEMO_ROOT)/configs/device.cfg
	@echo "Serving $(DEMO_ROOT)/ on UDP port $(DEMO_PORT); try: tftp -m binary 127.0.0.1 $(DEMO_PORT) -c get firmware.bin"
	dist/configserver $(DEMO_ROOT) $(DEMO_PORT)

clean:
	rm -rf $(BUILD) dist $(DEMO_ROOT)
