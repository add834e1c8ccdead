/* The accessibility bridge's C interface. Text results are NUL-terminated UTF-8 JSON that the
 * caller owns and releases with ax_free_string; PNG results are buffers of *out_length bytes
 * released with sc_free_data. NULL (and a length of 0) means failure and carries no reason.
 * Points are global screen coordinates of the X screen, top-left origin. Every function is
 * synchronous, may be called from any thread, and never aborts: without an accessibility
 * bus the process is "not trusted" and the lookups find nothing. */
#ifndef HAVREL_AX_BRIDGE_H
#define HAVREL_AX_BRIDGE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether this process may read other applications' accessibility trees: the accessibility
 * bus is reachable and turned on. Never changes anything. */
bool ax_check_permission(void);
/* The same test; when it fails, first asks the bus to turn accessibility on where that is
 * allowed. */
bool ax_request_permission(void);

/* Process id of the frontmost application; -1 when there is none or it has no name. */
int32_t ax_get_frontmost_pid(void);

/* Node object of the application element of pid, down to maxDepth (negative: the node alone). */
char* ax_get_tree_json(int32_t pid, int32_t maxDepth);
/* Node object of the application's focused window; NULL when it has none. */
char* ax_get_focused_window_json(int32_t pid, int32_t maxDepth);
/* Node object of the element under the point; NULL when there is none. */
char* ax_get_element_at_position_json(float x, float y, int32_t maxDepth);
/* {"element": node, "path": "root/<i>/<j>"}: the element under the point and its child
 * indices from the owning application's root; NULL when there is none. */
char* ax_get_element_at_position_with_path_json(float x, float y, int32_t maxDepth);
/* [{"pid", "name", "bundle_id"}...]: the running applications ("[]" when none qualifies). */
char* ax_get_running_applications_json(void);
/* Array of node objects, one per window of the application ("[]" when none). */
char* ax_get_windows_json(int32_t pid, int32_t maxDepth);
/* Array of node objects of the children of the element that path names (pieces of child
 * indices; "root" pieces and empty pieces are skipped); NULL for a NULL path, a piece that
 * is not a number or an index out of range. */
char* ax_get_children_at_path_json(int32_t pid, const char* path, int32_t childDepth);
/* Releases a text result; NULL is ignored. */
void ax_free_string(char* ptr);

/* The role of the focused element; NULL when there is none or it has no role. */
char* ax_get_focused_element_role(void);
/* Node object of the focused element; NULL when there is none. */
char* ax_get_focused_element_json(int32_t maxDepth);
/* Presses the focused element; true only when there is one and the action succeeds. */
bool ax_press_focused_element(void);
/* Array of node objects (each with its direct children) of the elements of pid whose role
 * equals role and whose title contains title, NULL filters matching anything, depth first
 * down to depth 15, at most maxResults; "[]" without any filter or for maxResults <= 0. */
char* ax_find_elements_json(int32_t pid, const char* role, const char* title, int32_t maxResults);

/* Whether this process can read the screen's pixels (the X display opens). */
bool sc_check_permission(void);
bool sc_request_permission(void);
/* PNG of the on-screen rectangle, clipped to the screen. */
uint8_t* sc_capture_region(float x, float y, float width, float height, intptr_t* out_length);
/* PNG of one X window, clipped to the screen. */
uint8_t* sc_capture_window(uint32_t windowId, intptr_t* out_length);
/* Releases a PNG result; NULL is ignored; length is ignored. */
void sc_free_data(uint8_t* ptr, intptr_t length);

#ifdef __cplusplus
}
#endif

#endif
