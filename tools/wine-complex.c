/* wine-complex.dll: the C99 complex functions that wine 8's ucrtbase.dll exports as stubs which
 * abort when called (crealf, cexp, cabs, ...), made to work for make test-windows. NumPy's
 * win_amd64 wheels import them (crealf is called while NumPy is imported), so no NumPy of the 2.x
 * series imports under wine 8 as Debian 12 ships it.
 *
 * Loaded once into the interpreter before anything else (by the sitecustomize module that
 * tools/windows-python writes beside it), it finds each of these functions in ucrtbase.dll and,
 * only where the code there is wine's stub for that very name (the stub loads the function's name
 * and calls __wine_spec_unimplemented_stub), writes over the stub a jump to an implementation
 * here, mingw-w64's own (libmingwex) in the calling convention of the UCRT's _Fcomplex,
 * _Dcomplex and _Lcomplex (structures of two floats, two doubles; long double is double there).
 * A function the CRT implements is left as it is, and no file of NumPy, of CPython or of the
 * modules under test is changed: only wine's stubs, in memory, for this process.
 */
#include <complex.h>
#include <stdint.h>
#include <string.h>
#include <windows.h>

typedef struct { float v[2]; } fcx;
typedef struct { double v[2]; } dcx; /* _Dcomplex, and _Lcomplex with an 8-byte long double */

static float _Complex from_f(fcx z) { return __builtin_complex(z.v[0], z.v[1]); }
static double _Complex from_d(dcx z) { return __builtin_complex(z.v[0], z.v[1]); }
static fcx to_f(float _Complex z) { fcx r = {{crealf(z), cimagf(z)}}; return r; }
static dcx to_d(double _Complex z) { dcx r = {{creal(z), cimag(z)}}; return r; }

/* complex -> complex */
#define CX(name) \
    static fcx name##f_(fcx z) { return to_f(name##f(from_f(z))); } \
    static dcx name##_(dcx z) { return to_d(name(from_d(z))); } \
    static dcx name##l_(dcx z) { return to_d(name(from_d(z))); }
/* complex -> real */
#define RE(name) \
    static float name##f_(fcx z) { return name##f(from_f(z)); } \
    static double name##_(dcx z) { return name(from_d(z)); } \
    static double name##l_(dcx z) { return name(from_d(z)); }

CX(cacos) CX(cacosh) CX(casin) CX(casinh) CX(catan) CX(catanh) CX(ccos) CX(ccosh) CX(cexp)
CX(clog) CX(conj) CX(cproj) CX(csin) CX(csinh) CX(csqrt) CX(ctan) CX(ctanh)
RE(cabs) RE(carg) RE(cimag) RE(creal)

static fcx cpowf_(fcx a, fcx b) { return to_f(cpowf(from_f(a), from_f(b))); }
static dcx cpow_(dcx a, dcx b) { return to_d(cpow(from_d(a), from_d(b))); }
static dcx cpowl_(dcx a, dcx b) { return to_d(cpow(from_d(a), from_d(b))); }

#define ALL(name) {#name "f", (void *)name##f_}, {#name, (void *)name##_}, {#name "l", (void *)name##l_}
static const struct { const char *name; void *code; } functions[] = {
    ALL(cacos), ALL(cacosh), ALL(casin), ALL(casinh), ALL(catan), ALL(catanh), ALL(ccos),
    ALL(ccosh), ALL(cexp), ALL(clog), ALL(conj), ALL(cproj), ALL(csin), ALL(csinh), ALL(csqrt),
    ALL(ctan), ALL(ctanh), ALL(cabs), ALL(carg), ALL(cimag), ALL(creal), ALL(cpow),
};

/* wine's stub: sub $0x28,%rsp; lea module(%rip),%rcx; lea name(%rip),%rdx; call stub */
static int is_wine_stub(const unsigned char *code, const char *name) {
    static const unsigned char head[] = {0x48, 0x83, 0xec, 0x28, 0x48, 0x8d, 0x0d};
    if (memcmp(code, head, sizeof head) != 0 || code[11] != 0x48 || code[12] != 0x8d ||
        code[13] != 0x15 || code[18] != 0xe8)
        return 0;
    int32_t offset;
    memcpy(&offset, code + 14, sizeof offset);
    return strcmp((const char *)(code + 18 + offset), name) == 0;
}

static void replace_stubs(void) {
    HMODULE crt = GetModuleHandleW(L"ucrtbase.dll");
    if (!crt) return;
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        unsigned char *code = (unsigned char *)GetProcAddress(crt, functions[i].name);
        if (!code || !is_wine_stub(code, functions[i].name)) continue;
        /* movabs $code,%rax; jmp *%rax (12 bytes, inside the stub's 24) */
        unsigned char jump[12] = {0x48, 0xb8};
        memcpy(jump + 2, &functions[i].code, 8);
        jump[10] = 0xff;
        jump[11] = 0xe0;
        DWORD old;
        if (!VirtualProtect(code, sizeof jump, PAGE_EXECUTE_READWRITE, &old)) continue;
        memcpy(code, jump, sizeof jump);
        VirtualProtect(code, sizeof jump, old, &old);
        FlushInstructionCache(GetCurrentProcess(), code, sizeof jump);
    }
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) replace_stubs();
    return TRUE;
}
