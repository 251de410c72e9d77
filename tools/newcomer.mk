# make newcomer-SUITE (trixie, bookworm, sid, ...): a newcomer's two commands on a fresh Debian
# SUITE with the basic prerequisites alone. A minimal tree of SUITE (tools/debian-chroot) with
# NEWCOMER_PACKAGES and nothing else, a fresh clone of the project's committed HEAD in it, and
# `make demo` then `make test` run there with no overrides, as root inside the tree and without CI's
# strictness: the runs that need more than the tree has are skipped, each with its line. Each
# step's time is printed. The tree is made once (build/newcomer/SUITE/root) and kept; the clone,
# its builds and environments are made afresh on every run. Needs root and debootstrap, as
# tools/sid.mk does.
NEWCOMER := build/newcomer
NEWCOMER_PACKAGES := g++ cmake make git python3-dev python3-venv libhwy-dev
NEWCOMER_CLONE := /srv/orvex-accel

.PRECIOUS: $(NEWCOMER)/%/.created

$(NEWCOMER)/%/.created: tools/debian-chroot
	tools/debian-chroot create --suite $* $(NEWCOMER)/$*/root $(NEWCOMER_PACKAGES)
	touch $@

# The clone is made by the host's git (the project may be a worktree, whose git folder lies
# outside it), from the committed HEAD alone, as a newcomer's clone would be.
newcomer-%: $(NEWCOMER)/%/.created
	rm -rf $(NEWCOMER)/$*/root$(NEWCOMER_CLONE)
	git clone --quiet --no-hardlinks "$(CURDIR)" $(NEWCOMER)/$*/root$(NEWCOMER_CLONE)
	@echo "make newcomer-$*: $$(git -C $(NEWCOMER)/$*/root$(NEWCOMER_CLONE) log -1 --format='%h %s' | cut -c1-72)"
	tools/debian-chroot run $(NEWCOMER)/$*/root sh -c 'cd $(NEWCOMER_CLONE) && \
	    start=$$(date +%s) && make demo && demo=$$(date +%s) && make test && end=$$(date +%s) && \
	    echo "make newcomer-$*: make demo $$((demo - start)) s, make test $$((end - demo)) s"'
