# make run   installs what is missing, builds everything, serves ./data on 127.0.0.1:8080
#            (flags for scribbet in ARGS: make run ARGS='--port 9000 --data-dir ~/notes')
# make test  the same set-up, then every test
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: run test build backend frontend bootstrap bootstrap-test bench fuzz soak bench-deps clean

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

build: backend frontend

backend:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

frontend:
	scripts/build-frontend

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
