// The boxes of the children of large containers, learnt once and reused to find the child under
// a point. A toolkit answers "accessible at point" by trying its children one by one in their
// order (GTK walks its child list again for each and reads each box with a round trip to the X
// server), so in a container of thousands of children one answer can take half a second, most
// for the children it lists last. Reading every child and its box once costs a few such
// answers; it runs on a thread of its own over a connection of its own, with the calls sent
// ahead of their replies (a bounded number, so that a point asked of the program meanwhile
// waits for few of them). Afterwards a point in that container costs three short calls (the
// child count, the child at the learnt index, its box), each checked against what was learnt.
#pragma once

#include "accessibility/atspi_objects.h"

namespace havrel::ax::atspi {

// The child of the container under the point (the application's pixels, the coordinates of
// "accessible at point" on the screen) by the learnt boxes: the first child whose box holds the
// point, as in the toolkits' own search. Null when nothing is learnt for the container, or no
// learnt box holds the point; null too when the program's child count, its child at that index
// or that child's box is not the one learnt, and then the boxes are forgotten (learnt again
// after the next answer of the program).
// Precondition: the libatspi lock is held.
Ref<AtspiAccessible> learnt_child_at(AtspiAccessible* container, float x, float y);

// The program answered a point in the container: when the container has many children, their
// boxes are learnt on the learner's thread (once, and again no sooner than a moment after they
// were last asked for). Precondition: the libatspi lock is held.
void learn_if_large(AtspiAccessible* container);

} // namespace havrel::ax::atspi
