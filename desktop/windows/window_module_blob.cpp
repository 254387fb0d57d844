// The window module's bytes, carried in the program (see window_module.h).

asm(".section .rodata\n"
    ".balign 64\n"
    ".globl quorel_window_module_start\n"
    ".type quorel_window_module_start, @object\n"
    "quorel_window_module_start:\n"
    ".incbin \"" QUOREL_WINDOW_MODULE_FILE "\"\n"
    ".globl quorel_window_module_end\n"
    ".type quorel_window_module_end, @object\n"
    "quorel_window_module_end:\n"
    ".byte 0\n"
    ".previous\n");
