# The only entry points a newcomer needs: make run, make test, make bench; make ui builds the web app alone.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# PRUNE=1 (CI, on a machine of little disk): once a suite has passed, its build folder's intermediate files
# (objects, static archives, the precompiled header) are deleted, so the four build folders never hold them
# all at once; the programs, the shared libraries they load and the screenshots stay.
PRUNE ?= 0
prune = $(if $(filter 1,$(PRUNE)),find $(1) \( -name '*.o' -o -name '*.a' -o -name '*.gch' \) -type f -delete)
# TIMES=1: each build folder notes every compile's and link's wall time in its steps.log, and each phase says
# where its time went; every phase of `make test` prints its wall time either way.
TIMES ?= 0
launch = $(if $(filter 1,$(TIMES)),"-DCMAKE_CXX_COMPILER_LAUNCHER=$(CURDIR)/cmake/time-step;compile;$(abspath $(1))/steps.log" \
	"-DCMAKE_CXX_LINKER_LAUNCHER=$(CURDIR)/cmake/time-step;link;$(abspath $(1))/steps.log")
started = start=$$(date +%s)
took = echo "make: $(1) took $$(( $$(date +%s) - start )) s (load $$(cut -d' ' -f1-3 /proc/loadavg))"
steps = $(if $(filter 1,$(TIMES)),bash cmake/time-step --summary $(1),true)

.PHONY: all deps build build-asan build-tsan build-fuzz run test test-plain test-asan test-tsan test-fuzz fuzz bench ui clean \
	suite-plain suite-asan suite-tsan suite-fuzz after-plain after-asan after-tsan

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(call launch,$(BUILD))

# The sanitizer build is for the engine's own code: the web app and the benchmarks come from the plain build.
$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON -DTARNWELL_UI=OFF -DTARNWELL_BENCH=OFF \
		$(call launch,$(ASAN_BUILD))

# Only the tests that look for data races are built here (the tsan_tests target), without the web app.
$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_TSAN=ON -DTARNWELL_UI=OFF $(call launch,$(TSAN_BUILD))

# The fuzz targets (tests/fuzz): clang 19 with libFuzzer and the sanitizers, only the libraries they link.
$(FUZZ_BUILD)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_BUILD) -DTARNWELL_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
		$(call launch,$(FUZZ_BUILD))

build: deps $(BUILD)/CMakeCache.txt
	@$(started); cmake --build $(BUILD) -j $(JOBS) && $(call took,build)

build-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	@$(started); cmake --build $(ASAN_BUILD) -j $(JOBS) && $(call took,build-asan)

build-tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	@$(started); cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests && $(call took,build-tsan)

build-fuzz: deps $(FUZZ_BUILD)/CMakeCache.txt
	@$(started); cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz && $(call took,build-fuzz)

# Under Xvfb when there is no display; prints the web app's address and this machine's pairing link.
run: build
	@bash desktop/run.sh ./$(BUILD)/tarnwell

# The whole suite twice, the plain build and under AddressSanitizer and UndefinedBehaviorSanitizer; then the
# signal primitives, the races and the engine's threaded parts under ThreadSanitizer; then every fuzz target
# over its corpus and for 20 s more. The suites run one after another, and the next suite's build runs beside
# each at the lowest priority: a suite spends much of its time waiting on its processes and sockets, and the
# build takes what the tests leave. Such a build writes to <folder>/make.log, shown when it fails.
test:
	@$(MAKE) --no-print-directory -j2 suite-plain suite-asan suite-tsan suite-fuzz

define run-plain
	@$(started); cd $(BUILD) && ctest --output-on-failure -j $(JOBS) && $(call took,test-plain's ctest)
	@$(call steps,$(BUILD))
	$(call prune,$(BUILD))
endef
define run-asan
	@$(started); cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) && $(call took,test-asan's ctest)
	@$(call steps,$(ASAN_BUILD))
	$(call prune,$(ASAN_BUILD))
endef
define run-tsan
	@$(started); cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
		ctest --output-on-failure -j $(JOBS) -L tsan && $(call took,test-tsan's ctest)
	@$(call steps,$(TSAN_BUILD))
	$(call prune,$(TSAN_BUILD))
endef
define run-fuzz
	@$(started); cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j $(JOBS) && $(call took,test-fuzz's ctest)
	@$(call steps,$(FUZZ_BUILD))
	$(call prune,$(FUZZ_BUILD))
endef

test-plain: build
	$(run-plain)
test-asan: build-asan
	$(run-asan)
test-tsan: build-tsan
	$(run-tsan)
test-fuzz: build-fuzz
	$(run-fuzz)

# `make test`'s order: the builds one after another (plain, ASan, TSan, fuzz), each suite after its build and
# the suite before it.
beside = @mkdir -p $(2); echo "make: $(1) starts beside the tests (into $(2)/make.log)"; \
	nice -n 19 $(MAKE) --no-print-directory $(1) >$(2)/make.log 2>&1 || { tail -n 200 $(2)/make.log; exit 1; }; \
	grep '^make: ' $(2)/make.log || true
suite-plain: build
	$(run-plain)
after-plain: build
	$(call beside,build-asan,$(ASAN_BUILD))
suite-asan: after-plain suite-plain
	$(run-asan)
after-asan: after-plain
	$(call beside,build-tsan,$(TSAN_BUILD))
suite-tsan: after-asan suite-asan
	$(run-tsan)
after-tsan: after-asan
	$(call beside,build-fuzz,$(FUZZ_BUILD))
suite-fuzz: after-tsan suite-tsan
	$(run-fuzz)

# Every fuzz target for FUZZ_SECONDS (default 300), one per core at once, with the inputs' time limit at 1 s.
fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TIMEOUT=1 bash tests/fuzz/run-all $(FUZZ_BUILD) $(JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@set -e; for b in $(BUILD)/bench/*; do \
		[ -x "$$b" ] || continue; echo "# $$(basename $$b)"; "$$b"; done
	@echo "# ui"; TW_HOST_PROGRAM=$(BUILD)/tarnwell-host node bench/ui/run.mjs

# The web app on its own, into ui/dist (the CMake build runs the same steps into its build folder).
# Browsers come from Debian: playwright-core never downloads one.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = 1
ui: deps
	cd ui && npm ci --no-audit --no-fund && npm exec --offline -- tsc --noEmit && npm exec --offline -- vite build

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
