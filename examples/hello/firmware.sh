#!/bin/sh
# The hello firmware: prints a few lines, feeds the gate's watchdog through the
# descriptor the gate names, and ends cleanly on SIGTERM (a stop).
#
# HELLO_TICKS sets how many seconds it runs (3 by default, 0 for ever);
# HELLO_GREETING comes from the package's on_start hook. The crash variant
# (pack.sh with HELLO_END=crash) ends by SIGSEGV after its ticks, as a crashing
# firmware would, and leaves a core where the kernel's core pattern says.
end=done

stopping() {
  echo "hello: asked to stop"
  exit 0
}
trap stopping TERM

echo "hello: ${HELLO_GREETING:-hello} (pid $$)"
ticks=${HELLO_TICKS:-3}
n=0
while [ "$ticks" -eq 0 ] || [ "$n" -lt "$ticks" ]; do
  n=$((n + 1))
  # Any write to the descriptor counts as a sign of life; the gate gives up on
  # a firmware that stays silent for a whole watchdog period (8 s).
  echo . >&"$VANTIC_GATE_WATCHDOG_FD"
  echo "hello: tick $n"
  # A trapped signal interrupts wait at once, unlike a foreground sleep.
  sleep 1 &
  wait $!
done
if [ "$end" = crash ]; then
  echo "hello: crashing on purpose"
  kill -SEGV $$
fi
echo "hello: done"
