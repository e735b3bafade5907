# Two entry points: `make run` and `make test`. Both install what is missing
# first (scripts/setup), then build. `make install` builds and puts the
# program, its page helper, icon and menu entry under PREFIX (DESTDIR
# honoured); `make uninstall` removes them again.

JOBS ?= $(shell nproc)
PRESET ?= $(if $(CI),ci,dev)
BUILD := $(if $(filter ci,$(PRESET)),build-ci,build)
PREFIX ?= /usr/local

.PHONY: all setup build run test test-native test-web clean install uninstall

all: build

setup:
	@bash scripts/setup

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@./$(BUILD)/quorvane

test: build
	@python3 tools/check_layers.py --self-test && python3 tools/check_layers.py
	@tools/check_format.sh
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd web && npm run --silent typecheck && npm run --silent lint && npx vitest run

install: build
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" bash scripts/install $(BUILD)

uninstall:
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" bash scripts/install --uninstall

clean:
	@rm -rf build build-ci web/dist
