;; PlumTide bot image library: shrinks RGBA pictures before they are sent to a model.
;;
;; The caller copies the source pixels into linear memory (grown with `memory.grow` as needed)
;; and calls `halve`, which writes a picture of half the width and height (rounded down) whose
;; every pixel is the rounded mean of a 2x2 block of the source.
(module
  (memory (export "memory") 1)

  ;; halve(src, width, height, dst) -> number of bytes written at dst.
  (func (export "halve") (param $src i32) (param $w i32) (param $h i32) (param $dst i32) (result i32)
    (local $ow i32) (local $oh i32) (local $x i32) (local $y i32) (local $c i32)
    (local $stride i32) (local $p i32) (local $q i32) (local $sum i32)
    (local.set $ow (i32.shr_u (local.get $w) (i32.const 1)))
    (local.set $oh (i32.shr_u (local.get $h) (i32.const 1)))
    (local.set $stride (i32.shl (local.get $w) (i32.const 2)))
    (local.set $q (local.get $dst))
    (local.set $y (i32.const 0))
    (block $rows_done
      (loop $rows
        (br_if $rows_done (i32.ge_u (local.get $y) (local.get $oh)))
        (local.set $x (i32.const 0))
        (block $cols_done
          (loop $cols
            (br_if $cols_done (i32.ge_u (local.get $x) (local.get $ow)))
            ;; p: top-left byte of the 2x2 block (row 2y, column 2x)
            (local.set $p
              (i32.add (local.get $src)
                (i32.add
                  (i32.mul (i32.shl (local.get $y) (i32.const 1)) (local.get $stride))
                  (i32.shl (local.get $x) (i32.const 3)))))
            (local.set $c (i32.const 0))
            (block $chans_done
              (loop $chans
                (br_if $chans_done (i32.ge_u (local.get $c) (i32.const 4)))
                (local.set $sum
                  (i32.add
                    (i32.add
                      (i32.load8_u (i32.add (local.get $p) (local.get $c)))
                      (i32.load8_u (i32.add (local.get $p) (i32.add (local.get $c) (i32.const 4)))))
                    (i32.add
                      (i32.load8_u (i32.add (i32.add (local.get $p) (local.get $stride)) (local.get $c)))
                      (i32.load8_u (i32.add (i32.add (local.get $p) (local.get $stride))
                                            (i32.add (local.get $c) (i32.const 4)))))))
                (i32.store8 (local.get $q) (i32.shr_u (i32.add (local.get $sum) (i32.const 2)) (i32.const 2)))
                (local.set $q (i32.add (local.get $q) (i32.const 1)))
                (local.set $c (i32.add (local.get $c) (i32.const 1)))
                (br $chans)))
            (local.set $x (i32.add (local.get $x) (i32.const 1)))
            (br $cols)))
        (local.set $y (i32.add (local.get $y) (i32.const 1)))
        (br $rows)))
    (i32.sub (local.get $q) (local.get $dst)))
)
