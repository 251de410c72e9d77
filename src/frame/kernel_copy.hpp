// What a kernel source opens and closes each copy with. A copy's code lives in a namespace of its
// own with internal linkage (kernels::<path>, ORVEX_KERNEL_ISA, anonymous inside), so that no copy's
// code can stand in for another's at link time; a vector copy's code (ORVEX_KERNEL_TARGET) also sits
// between Highway's HWY_BEFORE_NAMESPACE() and HWY_AFTER_NAMESPACE(), compiled under the target
// attributes of Highway's own operations. Highway's headers come before the copy opens. Code a
// module's own loops share with the copies (the Gaussian formulas) takes the attributes alone.
#pragma once

#if defined(ORVEX_KERNEL_TARGET)
#define ORVEX_TARGET_CODE_BEGIN HWY_BEFORE_NAMESPACE();
#define ORVEX_TARGET_CODE_END HWY_AFTER_NAMESPACE();
#else
#define ORVEX_TARGET_CODE_BEGIN
#define ORVEX_TARGET_CODE_END
#endif

#define ORVEX_COPY_BEGIN ORVEX_TARGET_CODE_BEGIN namespace kernels::ORVEX_KERNEL_ISA { namespace {
#define ORVEX_COPY_END } } ORVEX_TARGET_CODE_END
