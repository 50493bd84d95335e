# A peer that sends what no operator should see raw: screen control, a
# window title, a forged delivery line, every byte class the driver escapes.
# The driver shows each message on one line of its own.
OWN=10.77.1.1
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
driver drv $OWN
wait_for $OUT/drv.stdout '^deliver_fn: Received message asdfasdf$' 30
# ESC [2J; an OSC title ended by BEL; a newline and a forged line; tab,
# backslash and carriage return; DEL and bytes above 0x7f; text after a NUL.
spawn send /payload/guest_hostile_send $OWN \
    1b5b324a636c6561726564 \
    1b5d303b6f776e656407 \
    780a64656c697665725f666e3a205265636569766564206d6573736167652061736466617364660a \
    7461620968657265 5c6261636b0d \
    7f80ff 6869006869646465
wait_exit send 60
settle drv 20
stop drv
