/* The logs page; its actions come with its walk-through step. */
QV.page(function () {});
