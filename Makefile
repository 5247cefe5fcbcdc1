# make run      installs what is missing, builds everything, serves ./data on
#               127.0.0.1:8080 (flags for scribbet in ARGS:
#               make run ARGS='--port 9000 --data-dir ~/notes')
# make test     the same set-up, then every test
# make install  what make built (building first if nothing is) into PREFIX
#               (/usr/local), DESTDIR in front: the program, the editor's
#               files and the systemd unit
# make deb      a Debian package of the same, in $(BUILD)/
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

# A Node.js that scripts/bootstrap fetched, when the machine's is too old,
# comes first for the editor's build and tests.
export PATH := $(CURDIR)/.cache/node/bin:$(PATH)

.PHONY: run test build backend frontend bootstrap bootstrap-test bootstrap-deb \
	install deb bench fuzz soak bench-deps clean

run: bootstrap build
	mkdir -p data
	./$(BUILD)/scribbet $(ARGS)

test: bootstrap-test build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	cd frontend && npm test

bootstrap:
	scripts/bootstrap

bootstrap-test:
	scripts/bootstrap test

bootstrap-deb:
	scripts/bootstrap deb

build: backend frontend

backend:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

frontend:
	scripts/build-frontend

# Run as root after a make as yourself, it installs what you built and
# builds nothing in your checkout.
install:
	@if [ ! -x $(BUILD)/scribbet ] || [ ! -f frontend/dist/index.html ]; then \
	  $(MAKE) bootstrap build; fi
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb: bootstrap-deb build
	scripts/make-deb $(BUILD)

bench: bench-deps
	$(MAKE) backend
	bench/run

fuzz: bootstrap-test
	fuzz/run $(or $(SECONDS),30)

soak: bootstrap-test bench-deps build
	scripts/soak $(SOAK_ARGS)

bench-deps:
	scripts/bootstrap bench

clean:
	rm -rf $(BUILD) frontend/dist
