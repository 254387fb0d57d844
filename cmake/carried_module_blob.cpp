// A carried module's bytes in the program's read-only data, between the
// symbols <QUOREL_CARRIED_SYMBOL>_start and _end (see QuorelCarriedModule.cmake).

#define QUOREL_STR2(x) #x
#define QUOREL_STR(x) QUOREL_STR2(x)
#define QUOREL_START QUOREL_STR(QUOREL_CARRIED_SYMBOL) "_start"
#define QUOREL_END QUOREL_STR(QUOREL_CARRIED_SYMBOL) "_end"

asm(".section .rodata\n"
    ".balign 64\n"
    ".globl " QUOREL_START "\n"
    ".type " QUOREL_START ", @object\n" QUOREL_START ":\n"
    ".incbin \"" QUOREL_CARRIED_FILE "\"\n"
    ".globl " QUOREL_END "\n"
    ".type " QUOREL_END ", @object\n" QUOREL_END ":\n"
    ".byte 0\n"
    ".previous\n");
