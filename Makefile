# The two commands of the README, and the builds behind them.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test demo clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# The router build: a static ARMv7 musl tarn-ledger, and the test suite run on it under
# qemu-arm-static. Dependencies are built once into ROUTER_CACHE (outside the source tree).
ROUTER_CACHE ?= /var/cache/tarn-ledger-router
ROUTER_BUILD ?= build-router

.PHONY: router router-test

router:
	ROUTER_CACHE=$(ROUTER_CACHE) ROUTER_BUILD=$(ROUTER_BUILD) JOBS=$(JOBS) bash scripts/router-build.sh

router-test: router build
	ROUTER_CACHE=$(ROUTER_CACHE) ROUTER_BUILD=$(ROUTER_BUILD) BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/router-test.sh

# The add-on's two packages around the router binary: the SoftCenter package dist/tarnledger.tar.gz
# and the plain Merlin package dist/tarnledger-merlin.tar.gz (and copies in dist/<version>/).
# ROUTER_BIN=path packages a binary built elsewhere instead of running the router build.
PACKAGE_NEEDS := $(if $(filter command line environment,$(origin ROUTER_BIN)),,router)
ROUTER_BIN ?= $(ROUTER_BUILD)/tarn-ledger
PACKAGE_FILE ?= dist/tarnledger.tar.gz
MERLIN_PACKAGE_FILE ?= dist/tarnledger-merlin.tar.gz

.PHONY: package package-test

package: $(PACKAGE_NEEDS)
	bash softcenter/package.sh --bin $(ROUTER_BIN) --out dist
	bash merlin/package.sh --bin $(ROUTER_BIN) --out dist

# The platform contract tests on packages that already exist (by default the ones `make package`
# wrote), their ARM agent run under qemu-arm-static. Needs the host build for the development
# ledger.
package-test: build
	TARN_PACKAGE=$(abspath $(PACKAGE_FILE)) TARN_DEVLEDGER_BIN=$(abspath $(BUILD))/tools/tarn-devledger \
		python3 softcenter/tests/contract_test.py
	TARN_PACKAGE=$(abspath $(MERLIN_PACKAGE_FILE)) TARN_DEVLEDGER_BIN=$(abspath $(BUILD))/tools/tarn-devledger \
		python3 merlin/tests/contract_test.py

# The virtual router: the router build on a real ARM kernel (qemu-system-arm), its unit tests,
# the add-on, the daemon, power cuts and Linux 4.1's system calls; and the router's figures of the
# bench alone. The kernel and BusyBox are kept in VROUTER_CACHE (outside the source tree).
VROUTER_CACHE ?= /var/cache/tarn-ledger-vrouter
VROUTER_ENV = ROUTER_CACHE=$(ROUTER_CACHE) ROUTER_BUILD=$(ROUTER_BUILD) BUILD=$(BUILD) VROUTER_CACHE=$(VROUTER_CACHE)

.PHONY: vrouter-test router-bench

vrouter-test: package build
	$(VROUTER_ENV) PACKAGE_FILE=$(PACKAGE_FILE) MERLIN_PACKAGE_FILE=$(MERLIN_PACKAGE_FILE) bash vrouter/run.sh

router-bench: router build
	$(VROUTER_ENV) VROUTER_PARTS=bench bash vrouter/run.sh
	python3 bench/router_figures.py $(ROUTER_BUILD)/vrouter/bench $(ROUTER_BUILD)/tarn-ledger

# Footprint benchmarks (not tests): a release build in BENCH_BUILD, whole processes measured
# against references in the same run, one table. Installs its own packages (wrk, nginx).
BENCH_BUILD ?= build-release

.PHONY: bench

bench: deps
	BENCH_BUILD=$(BENCH_BUILD) ROUTER_BIN=$(ROUTER_BUILD)/tarn-ledger ROUTER_CACHE=$(ROUTER_CACHE) \
		VROUTER_CACHE=$(VROUTER_CACHE) JOBS=$(JOBS) bash bench/run.sh

# Fuzzing and sanitizers (not part of `make test`; see docs/developers.md). `make fuzz` installs
# clang 16 and libc++ 16 (fuzz/install-deps.sh) and uses build-fuzz/; `make sanitize` uses
# build-asan/ and build-tsan/.
FUZZ_SECONDS ?= 60

.PHONY: fuzz sanitize

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run.sh

sanitize: deps
	JOBS=$(JOBS) bash scripts/sanitize.sh
