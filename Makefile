# The user's entry points. `make demo` and `make test` work on a fresh machine: both install
# what is missing first.
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan test test-default test-asan firmware-check http-boot-check format format-check demo bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test-default: build
	@ctest --preset default

test-asan: build-asan
	@ctest --preset asan

# The driver inside U-Boot's UEFI under QEMU, on every architecture it is built for.
firmware-check: build
	@bash scripts/firmware-check.sh build/default
	@bash scripts/efi-fetch-bootefi.sh build/default

# HTTP boot in U-Boot over an e1000 on a tap, with DHCP, DNS and nginx in a namespace of its own
# (as root): QuilvaneBoot with QuilvaneNet and the driver, on every architecture.
http-boot-check: build
	@bash scripts/http-boot-check.sh build/default

format-check:
	@bash scripts/check-format.sh

# Everything: both builds, the firmware images, every test, the formatting, the firmware check
# and HTTP boot in U-Boot, a fuzz smoke.
test: format-check build build-asan
	@ctest --preset default
	@ctest --preset asan
	@bash scripts/firmware-check.sh build/default
	@bash scripts/efi-fetch-bootefi.sh build/default
	@bash scripts/http-boot-check.sh build/default
	@bash scripts/fuzz.sh --smoke
	@echo "make test: all passed"

format:
	@git ls-files -co --exclude-standard '*.cpp' '*.h' | xargs clang-format -i

demo: build
	@bash scripts/demo.sh

bench: deps
	@bash scripts/bench.sh

fuzz: deps
	@bash scripts/fuzz.sh

clean:
	@rm -rf build
