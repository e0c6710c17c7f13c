#include "merge_sink.h"

namespace zundervik {

void emptyFieldTraced(std::string& text, int index) {
  traceWrite(kRemoveColumnValueTag);
  traceWrite(text);
  traceWrite(IndexArrow(index).view());
  emptyField(text, index);
  traceWrite(text);
  traceEndLine();
}

}  // namespace zundervik
