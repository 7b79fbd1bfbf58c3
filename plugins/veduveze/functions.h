// The native functions and families that the module's table is built from.
// Each group lives in its own file; module.cc binds them by name.
#ifndef VEDUVEZE_FUNCTIONS_H_
#define VEDUVEZE_FUNCTIONS_H_

#include <memory>
#include <string>

#include "object/native_table.h"
#include "plugins/veduveze/ndarray.h"

namespace veduveze {

using object::NativeFunc;

// The parameters the families are bound to. Each family's body dispatches
// once per call to a kernel instantiated for the operation, so the element
// operation is inlined into the loop.
enum class BinaryOp { kAdd, kSub, kMul, kDiv, kPow };
enum class UnaryOp { kNeg, kExp, kLog, kSqrt, kSin, kCos, kAbs };
enum class ReduceOp { kSum, kProd, kMean, kMin, kMax };
enum class Better { kLess, kGreater };

// module.cc
// A preallocated "out of memory" error value.
ObjectPtr outOfMemory();
std::shared_ptr<object::NativeTable> buildTable();

// constructors.cc
ObjectPtr fnArray(Args args);
NativeFunc makeFilled(std::string name, double fill);
ObjectPtr fnFull(Args args);
ObjectPtr fnEye(Args args);
ObjectPtr fnArange(Args args);
ObjectPtr fnLinspace(Args args);
// A shape argument: an Integer or a list of one or two of them. On failure
// returns false with *err set.
bool shapeArg(const ObjectPtr& o, Shape* shape, ObjectPtr* err);

// queries.cc
ObjectPtr fnShape(Args args);
ObjectPtr fnNdim(Args args);
ObjectPtr fnSize(Args args);
ObjectPtr fnToList(Args args);
ObjectPtr fnStr(Args args);
ObjectPtr fnReshape(Args args);
ObjectPtr toNested(const ndarray& a);
std::string arrString(const ndarray& a);

// elementwise.cc
NativeFunc makeBinary(std::string name, BinaryOp op);
NativeFunc makeUnary(std::string name, UnaryOp op);
ObjectPtr fnHypot(Args args);

// fused.cc
ObjectPtr fnFma(Args args);
ObjectPtr fnAxpy(Args args);

// reductions.cc
NativeFunc makeReducer(std::string name, ReduceOp op);

// stats.cc
// The sum of d[0..n), split over the processors like every whole-array fold.
double sumData(const double* d, int64_t n);
NativeFunc makeVar(double (*sum)(const double*, int64_t));
// Calls whatever `table` holds under "var" at call time.
NativeFunc makeStd(std::weak_ptr<object::NativeTable> table);
ObjectPtr fnNorm(Args args);

// argbest.cc
NativeFunc makeArgBest(std::string name, Better better);
ObjectPtr fnCumsum(Args args);

// products.cc
ObjectPtr fnMatmul(Args args);
ObjectPtr fnOuter(Args args);

// transpose.cc
ObjectPtr fnTranspose(Args args);

// linalg.cc
ObjectPtr fnInv(Args args);
ObjectPtr fnDet(Args args);
ObjectPtr fnSolve(Args args);

// access.cc
ObjectPtr fnGet(Args args);
ObjectPtr fnSet(Args args);

// clip.cc
ObjectPtr fnClip(Args args);

// utilities.cc
ObjectPtr fnTrace(Args args);
ObjectPtr fnDiag(Args args);
ObjectPtr fnConcat(Args args);

// into.cc
NativeFunc makeBinaryInto(std::string name, BinaryOp op);
NativeFunc makeUnaryInto(std::string name, UnaryOp op);

}  // namespace veduveze

// The module's entry, as the host finds it.
extern "C" std::shared_ptr<object::NativeTable> OrvekModule();

#endif  // VEDUVEZE_FUNCTIONS_H_
