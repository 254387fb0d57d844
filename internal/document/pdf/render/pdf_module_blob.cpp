// The PDF renderer module's bytes, carried in the program (see pdf_module.h).

asm(".section .rodata\n"
    ".balign 64\n"
    ".globl quorel_pdf_module_start\n"
    ".type quorel_pdf_module_start, @object\n"
    "quorel_pdf_module_start:\n"
    ".incbin \"" QUOREL_PDF_MODULE_FILE
    "\"\n"
    ".globl quorel_pdf_module_end\n"
    ".type quorel_pdf_module_end, @object\n"
    "quorel_pdf_module_end:\n"
    ".byte 0\n"
    ".previous\n");
