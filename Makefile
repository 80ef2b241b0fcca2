# Thin wrappers over scripts/ and CMake.
.PHONY: build run test bench fuzz deps clean

deps:
	scripts/install-deps

build: deps
	scripts/build

run: build
	build/bin/jyr-transfer

test: deps
	scripts/test

bench: build
	scripts/bench

fuzz: deps
	scripts/fuzz

clean:
	rm -rf build
